// The view through which other modules use a `gpu_assigner.pendrel.GPUDevice`.
#pragma once

#include "gpu_assigner/proto/messages.h"

namespace gpu_assigner {

using Bytes = std::int64_t;

// Reads go through the Python properties and methods, so an override in a subclass is respected.
// The view also fits a `super()` object, which is how the measured bookkeeping reaches the base
// class's methods.
struct Device : interop::View {
  using View::View;

  std::string uuid() const { return get<std::string>("uuid"); }
  std::string gpu_uuid() const { return get<std::string>("gpu_uuid"); }
  nb::object address() const { return get("address"); }
  std::int64_t index() const { return get<std::int64_t>("index"); }
  std::int64_t job_count() const { return get<std::int64_t>("job_count"); }
  Bytes total_memory() const { return get<Bytes>("total_memory"); }
  // The predicted figure: it starts at the total and moves with each booking, whereas
  // `actual_free_memory` is also set from measurements.
  Bytes free_memory() const { return get<Bytes>("free_memory"); }
  Bytes resident_memory() const { return get<Bytes>("resident_memory"); }
  Bytes actual_free_memory() const { return get<Bytes>("actual_free_memory"); }

  void add_job(std::optional<Bytes> peak, std::optional<Bytes> resident) const {
    call("allocate", peak, resident);
  }
  // Needs the same pair that add_job() was given, since the amount is worked out anew: peak 8 and
  // resident 3 take 5 from the free memory, and the same pair gives 5 back.
  void remove_job(std::optional<Bytes> peak, std::optional<Bytes> resident) const {
    call("release", peak, resident);
  }
  // Moves the amount from free to resident memory.
  void allocate_resident_memory(Bytes amount) const { call("allocate_resident_memory", amount); }
  void release_resident_memory(Bytes amount) const { call("release_resident_memory", amount); }
  Bytes resident_memory_of_process(std::int64_t pid) const {
    return call<Bytes>("get_resident_memory_of_proc", pid);
  }

  void update_actual_free_memory() const { call("update_actual_free_memory"); }
  pb::GPUInfo to_gpu_info() const { return call<pb::GPUInfo>("to_gpu_info"); }
  pb::GPUDevice to_pb2_gpu_device() const { return call<pb::GPUDevice>("to_pb2_gpu_device"); }
};

// A `Pendrel` or a `RemotePendrel`.
struct DeviceFinder : interop::View {
  using View::View;
  interop::List<Device> find_devices() const { return call<interop::List<Device>>("find_devices"); }
};

}  // namespace gpu_assigner
