// NVML as `pynvml` offers it: the one view of that module, and a scope in which NVML is
// initialised.
//
// Like every view, these need the GIL. Scopes may nest: NVML counts its initialisations.
#pragma once

#include "interop/interop.h"

namespace gpu_assigner {

// One entry of NVML's lists of processes on a GPU.
struct ProcessRecord : interop::View {
  using View::View;
  std::int64_t pid() const { return get<std::int64_t>("pid"); }
  // Empty where NVML has no figure for a process, as in some containers.
  std::optional<std::int64_t> used_memory() const {
    return get<std::optional<std::int64_t>>("usedGpuMemory");
  }
  std::int64_t utilization() const { return get<std::int64_t>("smUtil"); }
  std::int64_t timestamp() const { return get<std::int64_t>("timeStamp"); }
};

// What `nvmlDeviceGetPciInfo` returns.
struct PciInfo : interop::View {
  using View::View;
  nb::object bus_id() const { return get("busId"); }
};

// What `nvmlDeviceGetMemoryInfo` returns.
struct MemoryInfo : interop::View {
  using View::View;
  nb::object total() const { return get("total"); }
  nb::object free() const { return get("free"); }
};

// A GPU is named by its handle, or by its UUID where the caller has nothing else. The facts that a
// device is made of stay Python objects: the device's constructor checks their types.
struct Nvml : interop::View {
  using View::View;
  using Records = interop::Iterable<ProcessRecord>;

  static Nvml imported() { return Nvml(interop::import("pynvml")); }

  nb::object error_type() const { return get("NVMLError"); }
  void init() const { call("nvmlInit"); }
  void shutdown() const { call("nvmlShutdown"); }

  std::int64_t device_count() const { return call<std::int64_t>("nvmlDeviceGetCount"); }
  nb::object by_index(nb::handle index) const { return call("nvmlDeviceGetHandleByIndex", index); }
  nb::object by_uuid(const std::string& id) const { return call("nvmlDeviceGetHandleByUUID", id); }
  // In NVML's order.
  std::vector<std::string> uuids() const {
    std::vector<std::string> uuids;
    for (std::int64_t i = 0, count = device_count(); i < count; ++i) {
      uuids.push_back(interop::as<std::string>(uuid(by_index(interop::to_python(i)))));
    }
    return uuids;
  }

  nb::object name(nb::handle gpu) const { return call("nvmlDeviceGetName", gpu); }
  nb::object uuid(nb::handle gpu) const { return call("nvmlDeviceGetUUID", gpu); }
  nb::object index(nb::handle gpu) const { return call("nvmlDeviceGetIndex", gpu); }
  nb::object bus_id(nb::handle gpu) const {
    return call<PciInfo>("nvmlDeviceGetPciInfo", gpu).bus_id();
  }
  nb::object total_memory(nb::handle gpu) const {
    return call<MemoryInfo>("nvmlDeviceGetMemoryInfo", gpu).total();
  }
  std::int64_t free_memory(nb::handle gpu) const {
    return interop::as<std::int64_t>(memory_info(gpu).free());
  }
  // All that the GPU has in use, whoever holds it.
  std::int64_t memory_in_use(nb::handle gpu) const {
    const MemoryInfo record = memory_info(gpu);
    return interop::as<std::int64_t>(record.total()) - interop::as<std::int64_t>(record.free());
  }

  MemoryInfo memory_info(nb::handle gpu) const {
    return call<MemoryInfo>("nvmlDeviceGetMemoryInfo", gpu,
                            nb::arg("version") = get("nvmlMemory_v2"));
  }
  Records running_processes(nb::handle gpu) const {
    return call<Records>("nvmlDeviceGetComputeRunningProcesses", gpu);
  }
  Records utilization_samples(const std::string& uuid) const {
    return call<Records>("nvmlDeviceGetProcessUtilization", by_uuid(uuid), 0);
  }
};

// Returns `work()`, run while NVML is initialised, or `on_failure(error)` for an NVMLError. A
// missing driver is thus reported as such, where a `Pendrel` would log it, go on, and fail less
// tellingly.
template <class Work, class OnFailure>
auto with_nvml(Work&& work, OnFailure&& on_failure) {
  const Nvml nvml = Nvml::imported();
  const auto initialised = [&] {
    nvml.init();
    return interop::try_finally(work, [&] { nvml.shutdown(); });
  };
  return interop::try_except(initialised, nvml.error_type(), on_failure);
}

}  // namespace gpu_assigner
