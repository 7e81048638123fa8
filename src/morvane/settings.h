// What the user configures. Each getter reads the environment anew, and a malformed value raises a
// ValueError that names the variable.
#pragma once

#include <string>
#include <utility>

namespace morvane::settings {

bool is_on(const char* variable);
std::string log_level();
std::pair<std::string, int> server();

// The job's own directory under the configured one, absolute. Neither made nor checked here:
// `private_paths::checkpoint_directory` does that where checkpoints are used.
std::string checkpoint_directory();

}  // namespace morvane::settings
