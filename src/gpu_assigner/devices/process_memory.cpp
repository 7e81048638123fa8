#include "gpu_assigner/devices/process_memory.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace gpu_assigner {
namespace {

using namespace interop;

constexpr ProcessMemory kUnknown = {.is_known = false, .bytes = std::nullopt};

// Our PIDs differ from the host's if /proc/self/status lists more than one for us.
bool is_in_a_nested_pid_namespace() {
  static const bool nested = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      std::istringstream ids(line.substr(line.find(':') + 1));
      return std::distance(std::istream_iterator<std::string>(ids),
                           std::istream_iterator<std::string>()) > 1;
    }
    return false;
  }();
  return nested;
}

bool runs_here(std::int64_t pid) {
  std::error_code ignored;
  return std::filesystem::exists("/proc/" + std::to_string(pid), ignored);
}

// Once per GPU, since the measurements repeat twice a second. The interpreter's lock guards it.
void warn_once(const std::string& uuid, const std::string& reason) {
  static std::set<std::string> warned;
  if (!warned.insert(uuid).second) return;
  logger().warning(
      "Cannot tell what each process holds on '{}' ({}); going by the GPU's memory "
      "in use and the jobs' hints",
      uuid, reason);
}

// Empty if NVML cannot list them.
std::optional<std::vector<ProcessRecord>> listed_processes(const Nvml& nvml, nb::handle gpu,
                                                           const std::string& uuid) {
  return try_except(
      [&] {
        std::vector<ProcessRecord> listed;
        for (const ProcessRecord& process : nvml.running_processes(gpu)) listed.push_back(process);
        return std::optional(std::move(listed));
      },
      nvml.error_type(),
      [&](nb::handle error) -> std::optional<std::vector<ProcessRecord>> {
        warn_once(uuid, format("NVMLError: {}", error));
        return std::nullopt;
      });
}

// A process that has used a GPU has a context there. If NVML lists others but not it, and none
// of them runs here, the PIDs are another namespace's.
bool lists_another_namespace(const std::vector<ProcessRecord>& listed) {
  if (listed.empty()) return false;
  return is_in_a_nested_pid_namespace() ||
         std::ranges::none_of(listed, [](const ProcessRecord& p) { return runs_here(p.pid()); });
}

}  // namespace

ProcessMemory memory_of_process(const Nvml& nvml, nb::handle gpu, const std::string& uuid,
                                std::int64_t pid) {
  const std::optional<std::vector<ProcessRecord>> listed = listed_processes(nvml, gpu, uuid);
  if (!listed) return kUnknown;

  bool is_listed = false;
  std::optional<std::int64_t> bytes;
  for (const ProcessRecord& process : *listed) {
    if (process.pid() != pid) continue;
    is_listed = true;
    // A process can be listed more than once, as on several MIG instances.
    if (const auto used = process.used_memory()) bytes = bytes.value_or(0) + *used;
  }
  if (is_listed && !bytes) {
    warn_once(uuid, "NVML gives no figure for each process");
    return kUnknown;
  }
  if (!is_listed && lists_another_namespace(*listed)) {
    warn_once(uuid, "NVML lists the processes of another PID namespace");
    return kUnknown;
  }
  return {.is_known = true, .bytes = bytes};
}

}  // namespace gpu_assigner
