// The launcher's own process: the command that it runs, and its environment.
#pragma once

#include "interop/interop.h"

namespace morvane::launcher {

using Command = std::vector<std::string>;

// The only channel by which settings and state reach the job.
inline interop::Dict<> environment() {
  return interop::Dict<>(interop::global("os").attr("environ"));
}

}  // namespace morvane::launcher
