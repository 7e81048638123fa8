// Questions to NVML whose answer is optional: without a driver there simply is none.
#pragma once

#include "gpu_assigner/devices/nvml_scope.h"

namespace morvane {

// One entry of NVML's lists of processes on a GPU.
struct ProcessRecord : interop::View {
  using View::View;
  std::int64_t pid() const { return get<std::int64_t>("pid"); }
  std::optional<std::int64_t> used_memory() const {
    return get<std::optional<std::int64_t>>("usedGpuMemory");
  }
  std::int64_t utilization() const { return get<std::int64_t>("smUtil"); }
  std::int64_t timestamp() const { return get<std::int64_t>("timeStamp"); }
};

struct Nvml : interop::View {
  using View::View;
  using Records = interop::Iterable<ProcessRecord>;

  std::vector<std::string> uuids() const {
    std::vector<std::string> uuids(call<std::size_t>("nvmlDeviceGetCount"));
    for (std::size_t i = 0; i < uuids.size(); ++i) {
      uuids[i] = call<std::string>("nvmlDeviceGetUUID", call("nvmlDeviceGetHandleByIndex", i));
    }
    return uuids;
  }
  Records running_processes(const std::string& uuid) const {
    return call<Records>("nvmlDeviceGetComputeRunningProcesses", gpu(uuid));
  }
  Records utilization_samples(const std::string& uuid) const {
    return call<Records>("nvmlDeviceGetProcessUtilization", gpu(uuid), 0);
  }

 private:
  nb::object gpu(const std::string& uuid) const { return call("nvmlDeviceGetHandleByUUID", uuid); }
};

// Returns `question(nvml)`, or an empty value of its type if NVML fails.
template <class Question>
auto ask_nvml(Question&& question) {
  using Answer = std::invoke_result_t<Question, const Nvml&>;
  return gpu_assigner::with_nvml([&] { return question(Nvml(interop::import("pynvml"))); },
                                 [](nb::handle) { return Answer(); });
}

}  // namespace morvane
