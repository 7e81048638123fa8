// The launcher's own process: the command that it runs, and its environment.
#pragma once

#include "interop/interop.h"
#include "morvane/job_state.h"
#include "morvane/job_variables.h"

namespace morvane::launcher {

using Command = std::vector<std::string>;

// The only channel by which settings and state reach the job.
inline interop::Dict<std::string, std::string> environment() {
  return interop::global<interop::Os>("os").environment();
}

}  // namespace morvane::launcher
