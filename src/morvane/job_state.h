// The state that the launcher hands to each start of a job: how it is set, and how it is read.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace morvane::job_state {

// Status messages. CUDA reads the first as "no device".
inline constexpr const char* kAllocCpu = "cpu";
inline constexpr const char* kJobStart = "job_start";
inline constexpr const char* kJobExit = "job_exit";

bool is_gpu_uuid(const std::string& text);
// Also true for a list of GPUs, joined by commas.
bool is_gpu(const std::string& device_id);

// In the launcher.
std::string start_new_job();
std::pair<int, int> open_status_pipe();
void show_all_gpus();
void start_on_cpu();
void set_distributed_backend(const std::string& name);

// In the job. The id is a canonical UUID, and so safe as a file name; without one this raises.
std::string job_id();
// Empty unless this process really has the launcher's pipe.
std::optional<int> status_pipe();

}  // namespace morvane::job_state
