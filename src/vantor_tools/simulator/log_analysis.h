// Reads a simulation log, one line at a time, and summarises its runs.
#pragma once

#include <string>

#include "interop/interop.h"

namespace vantor_tools {

// Prints nothing unless the whole log can be read; otherwise raises a ValueError that names the
// line.
void summarise_log(const std::string& path);

// `SimulationData`, which holds what the log tells of a run.
inline interop::ClassHandle simulation_data;

}  // namespace vantor_tools
