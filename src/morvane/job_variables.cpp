#include "morvane/job_variables.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "interop/interop.h"

namespace morvane::variables {
namespace {

// What a scan of the environment found for one name, and how to tell that it still holds.
//
// getenv scans the whole environment, and some variables are read on every recorded call. The C
// library's setenv puts a new entry in place of the one it changes, or at the end; unsetenv shifts
// the later entries down. So while the array, its last entry, its end and the entry found are the
// same, no variable was added, removed or changed, and the answer stands. Python's os.environ
// writes through setenv and unsetenv.
struct Lookup {
  std::string name;
  char** array = nullptr;
  std::size_t end = 0;
  const char* last = nullptr;
  std::size_t index = 0;
  const char* entry = nullptr;  // null when the name is not set
  std::string_view value;

  bool holds() const {
    if (environ != array || environ == nullptr || environ[end] != nullptr) return false;
    if (end > 0 && environ[end - 1] != last) return false;
    return entry == nullptr || environ[index] == entry;
  }

  void scan() {
    array = environ;
    entry = nullptr;
    value = {};
    const std::size_t length = name.size();
    for (end = 0; environ != nullptr && environ[end] != nullptr; ++end) {
      const char* candidate = environ[end];
      if (entry == nullptr && std::strncmp(candidate, name.c_str(), length) == 0 &&
          candidate[length] == '=') {
        entry = candidate;
        index = end;
        value = candidate + length + 1;
      }
    }
    last = end > 0 ? environ[end - 1] : nullptr;
  }
};

// One for each name read. Callers hold the GIL, which guards them.
Lookup& lookup_of(std::string_view name) {
  static std::array<Lookup, 32> lookups;
  for (Lookup& lookup : lookups) {
    if (lookup.name == name) return lookup;
    if (lookup.name.empty()) {
      lookup.name = name;
      lookup.scan();
      return lookup;
    }
  }
  interop::raise(PyExc_RuntimeError, "more environment variables read than {}", lookups.size());
}

}  // namespace

std::string_view read(const char* name, std::string_view fallback) {
  Lookup& lookup = lookup_of(name);
  if (!lookup.holds()) lookup.scan();
  return lookup.value.empty() ? fallback : lookup.value;
}

std::string absolute_path(std::string_view path) {
  namespace paths = interop::path;
  return paths::absolute(paths::join(read(kLaunchDirectory), paths::expand_user(path)));
}

}  // namespace morvane::variables
