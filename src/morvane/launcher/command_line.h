#pragma once

#include "morvane/launcher/context.h"

namespace morvane::launcher {

// Returns the user's command and its job environment, and exports what the options set.
std::pair<Command, nb::object> parse_command_line();

}  // namespace morvane::launcher
