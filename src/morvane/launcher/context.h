// The launcher's own process: its log, its environment and its exit.
#pragma once

#include "interop/interop.h"

namespace morvane::launcher {

using Command = std::vector<std::string>;

inline interop::Logger logger() { return interop::global<interop::Logger>("_logger"); }

// The only channel by which settings and state reach the job.
inline interop::Dict<> environment() {
  return interop::Dict<>(interop::global("os").attr("environ"));
}

[[noreturn]] inline void exit_with(int status) {
  interop::raise(nb::handle(PyExc_SystemExit)(status));
}

}  // namespace morvane::launcher
