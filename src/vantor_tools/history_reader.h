// Reads the file that `morvane.history` writes.
#pragma once

#include <string>
#include <vector>

#include "vantor_tools/job_timeline.h"

namespace vantor_tools {

// The file's jobs, at least one, in the order of their first records. Raises a ValueError that
// names the line if the file is no job history.
std::vector<JobTimeline> read_history(const std::string& path);

}  // namespace vantor_tools
