// Writes the job-history table of table_layout.h.
#pragma once

#include <string>
#include <vector>

#include "vantor_tools/job_timeline.h"

namespace vantor_tools {

void write_table(const std::string& path, const std::vector<JobTimeline>& jobs,
                 const PhaseStatistics& statistics);

}  // namespace vantor_tools
