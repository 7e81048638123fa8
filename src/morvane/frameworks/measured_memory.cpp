/*
 * Stores one decimal number in a file of the given directory and reads it back. A failed save
 * raises, whereas a load turns a missing, unreadable or malformed file into no figure, so callers
 * need handle only the empty optional.
 */
#include "morvane/frameworks/measured_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "interop/interop.h"
#include "morvane/private_paths.h"

namespace morvane::measured_memory {
namespace {

std::string path_in(const std::string& directory) { return directory + "/memory_usage"; }

[[noreturn]] void raise_errno_for(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw nb::python_error();
}

}  // namespace

void save(const std::string& directory, std::optional<std::int64_t> bytes) {
  const std::string path = path_in(directory);
  if (!bytes) {
    // Removing a figure that was never saved counts as success.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) raise_errno_for(path);
    return;
  }
  private_paths::replace_file(path, [&](int descriptor) {
    const std::string text = std::to_string(*bytes);
    const ssize_t written = write(descriptor, text.data(), text.size());
    if (written == static_cast<ssize_t>(text.size())) return;
    if (written >= 0) errno = EIO;  // A short write sets none.
    raise_errno_for(path);
  });
}

std::optional<std::int64_t> load(const std::string& directory) {
  const int file = open(path_in(directory).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  std::array<char, 32> text{};
  const ssize_t size = read(file, text.data(), text.size());
  // Closed before any check, so that no return below leaks the descriptor.
  close(file);
  std::int64_t bytes = 0;
  if (size <= 0) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + size, bytes);
  // The whole text must be the number: "12a" stops the parser before its end, and "-5" parses but
  // is refused.
  if (error != std::errc() || end != text.data() + size || bytes < 0) return std::nullopt;
  return bytes;
}

}  // namespace morvane::measured_memory
