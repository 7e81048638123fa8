// The `gpu_assigner_server` command: options, start-up and shutdown.
#pragma once

namespace gpu_assigner::server {

// Serves until SIGINT or SIGTERM. Must be called before the process has other threads.
void run_command();

}  // namespace gpu_assigner::server
