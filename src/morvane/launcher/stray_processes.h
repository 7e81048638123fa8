// Finds what is left of a job whose first process is gone. Knows nothing of Python.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace morvane::launcher {

// The other live processes that were started with this `NAME=value` in their environment.
std::vector<pid_t> processes_started_with(const std::string& assignment);

}  // namespace morvane::launcher
