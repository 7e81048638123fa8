// Names a process so that another one can tell, at any later time, whether it still runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gpu_assigner {

// The call metadata in which a client sends `describe_this_process()`.
inline constexpr const char* kProcessMetadataKey = "gpu-assigner-process";

// A process of this host and PID namespace.
struct Process {
  int pid = 0;
  // In clock ticks since boot. It tells the process from a later one with the same id.
  std::uint64_t start_time = 0;

  bool operator==(const Process&) const = default;

  // A zombie does not run. In doubt, the answer is yes.
  bool is_running() const;
};

// "PID START_TIME SCOPE", where the scope names the boot and the namespaces in which the two
// numbers hold. Empty where /proc does not tell. Called with the interpreter's lock held.
std::optional<std::string> describe_this_process();

// Reads such a description. Empty if it is malformed or from another scope than ours.
std::optional<Process> find_process(std::string_view description);

}  // namespace gpu_assigner
