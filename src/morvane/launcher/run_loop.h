// Runs the user's command again and again, until a run ends without a status message.
#pragma once

#include <string>

namespace morvane::launcher {

// Always ends by raising: SystemExit with the launcher's status, or whatever went wrong.
void launch();

// Exports what a status message asks for. Returns whether the job is done.
bool handle_message(const std::string& message);

}  // namespace morvane::launcher
