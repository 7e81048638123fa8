// What NVML tells of the memory that one process holds on a GPU. It cannot always tell: its query
// of the processes fails under MIG without root and on old drivers, and to a process in a PID
// namespace of its own it gives the host's PIDs, which match none of ours.
#pragma once

#include "gpu_assigner/devices/nvml.h"

namespace gpu_assigner {

struct ProcessMemory {
  bool is_known = true;  // False if NVML's figures cannot be matched with our processes.
  std::optional<std::int64_t> bytes;  // Empty if the process is not listed, or has no figure.
};

// Warns once per GPU, in each process, where NVML cannot tell. Other NVML errors reach the caller.
ProcessMemory memory_of_process(const Nvml& nvml, nb::handle gpu, const std::string& uuid,
                                std::int64_t pid);

}  // namespace gpu_assigner
