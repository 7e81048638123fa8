#include "morvane/settings.h"

#include <charconv>

#include "interop/interop.h"
#include "morvane/job_state.h"
#include "morvane/job_variables.h"

namespace morvane::settings {
namespace {

using namespace interop;

[[noreturn]] void raise_malformed(const char* variable, const char* expected) {
  raise(PyExc_ValueError, "{} must be {}, not {!r}", variable, expected, variables::read(variable));
}

constexpr std::uint64_t kLargestPort = 65535;

// None if it is no number; a number too large even to be read is out of range too.
std::optional<int> parse_port(std::string_view text) {
  std::uint64_t port = 0;
  const auto [end, error] =
      std::from_chars(std::to_address(text.begin()), std::to_address(text.end()), port);
  if (end != std::to_address(text.end()) || text.empty()) return std::nullopt;
  if (error != std::errc() || port == 0 || port > kLargestPort) {
    raise(PyExc_ValueError, "{} names port {}, which is out of range: it must be 1 to {}",
          variables::kServer, text, kLargestPort);
  }
  return static_cast<int>(port);
}

}  // namespace

bool is_on(const char* variable) {
  const std::string_view value = variables::read(variable, "0");
  if (value != "0" && value != "1") raise_malformed(variable, "0 or 1");
  return value == "1";
}

std::string log_level() {
  const nb::object name = to_python(variables::read(variables::kLogLevel, "INFO")).attr("upper")();
  if (!Logging::imported().is_level_name(name)) {
    raise_malformed(variables::kLogLevel, "the name of a logging level");
  }
  return as<std::string>(name);
}

std::pair<std::string, int> server() {
  const std::string_view value = variables::read(variables::kServer, "127.0.0.1:50151");
  const std::size_t colon = value.rfind(':');
  const bool has_host = colon != std::string_view::npos && colon > 0;
  const std::optional<int> port = has_host ? parse_port(value.substr(colon + 1)) : std::nullopt;
  if (!port) raise_malformed(variables::kServer, "HOST:PORT");
  return {std::string(value.substr(0, colon)), *port};
}

std::string checkpoint_directory() {
  const std::string top = variables::absolute_path(
      variables::read(variables::kCheckpointsTopdir, "~/.vantor/checkpoints"));
  // Made and checked where checkpoints are used: a job that never saves has no need of it.
  return path::join(top, job_state::job_id());
}

}  // namespace morvane::settings
