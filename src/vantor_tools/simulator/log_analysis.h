// Reads a simulation log, one line at a time, and summarises its runs.
#pragma once

#include <string>

namespace vantor_tools {

// Prints nothing unless the whole log can be read; otherwise raises a ValueError that names the
// line.
void summarise_log(const std::string& path);

}  // namespace vantor_tools
