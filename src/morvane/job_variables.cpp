#include "morvane/job_variables.h"

#include <cstdlib>

#include "interop/interop.h"

namespace morvane::variables {

std::string_view read(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? fallback : value;
}

std::string absolute_path(std::string_view path) {
  namespace paths = interop::path;
  return paths::absolute(paths::join(read(kLaunchDirectory), paths::expand_user(path)));
}

}  // namespace morvane::variables
