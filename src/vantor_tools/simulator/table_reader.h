// From the job-history table of table_layout.h to the simulator's phase times.
#pragma once

#include "interop/interop.h"

namespace vantor_tools {

// A pandas frame with one row (metric, function, value) for each column that is kept, labelled with
// the column's position.
nb::object read_table(nb::handle path);

// Stores the frame's phase times in the settings, or in new ones, and prints the log's table line.
nb::object create_time_config(nb::handle frame, nb::handle settings);

}  // namespace vantor_tools
