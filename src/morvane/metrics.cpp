// morvane.metrics: what one process uses of one GPU.

#include "gpu_assigner/devices/process_memory.h"
#include "morvane/nvml_session.h"

namespace morvane {
namespace {

using namespace interop;
using Figure = std::optional<std::int64_t>;

// Where NVML cannot tell what each process holds, the GPU's memory in use stands for it: the
// process measures a GPU that it has just held.
Figure memory_used(const std::string& gpu_uuid, std::int64_t pid) {
  return ask_nvml([&](const Nvml& nvml) -> Figure {
    const nb::object gpu = nvml.by_uuid(gpu_uuid);
    const gpu_assigner::ProcessMemory memory =
        gpu_assigner::memory_of_process(nvml, gpu, gpu_uuid, pid);
    return memory.is_known ? memory.bytes : Figure(nvml.memory_in_use(gpu));
  });
}

Figure utilization(const std::string& gpu_uuid, std::int64_t pid) {
  return ask_nvml([&](const Nvml& nvml) -> Figure {
    std::optional<ProcessRecord> newest;
    for (const ProcessRecord& sample : nvml.utilization_samples(gpu_uuid)) {
      if (sample.pid() != pid) continue;
      if (!newest || sample.timestamp() >= newest->timestamp()) newest = sample;
    }
    return newest ? Figure(newest->utilization()) : std::nullopt;
  });
}

}  // namespace

INTEROP_MODULE(metrics, m) {
  m.doc("What one process uses of one GPU. A figure that NVML does not have is None.");
  m.add_logger();
  m.def("get_gpu_memory_used_by_process_nvml", memory_used, arg("gpu_uuid", "str"),
        arg("pid", "int"), returns("Optional[int]"), doc("The bytes that the process holds."));
  m.def("get_gpu_utilization_by_process", utilization, arg("gpu_uuid", "str"), arg("pid", "int"),
        returns("Optional[int]"), doc("The process's latest utilisation, in percent."));
}

}  // namespace morvane
