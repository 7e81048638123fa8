#include "morvane/job_variables.h"

#include <cstdlib>

#include "interop/interop.h"

namespace morvane::variables {

std::string_view read(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? fallback : value;
}

std::string absolute_path(std::string_view path) {
  const nb::object paths = interop::import("os.path");
  const nb::object expanded = paths.attr("expanduser")(path);
  return interop::as<std::string>(
      paths.attr("abspath")(paths.attr("join")(read(kLaunchDirectory), expanded)));
}

}  // namespace morvane::variables
