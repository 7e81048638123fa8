// The GPUs of this machine, through NVML: the methods of `NvGPUDevice` and `Pendrel`.
#pragma once

#include "gpu_assigner/devices/accounting.h"

namespace gpu_assigner::local {

struct Gpu : DeviceFields {
  using DeviceFields::DeviceFields;
  nb::object nvml_handle() const { return get("_handle"); }
  void set_nvml_handle(nb::handle handle) const { set("_handle", handle); }
};

struct Finder : DeviceFinder {
  using DeviceFinder::DeviceFinder;
  nb::object gpu_list() const { return get("_gpu_list"); }
  void set_gpu_list(nb::handle indices) const { set("_gpu_list", indices); }
  nb::object query_device_count() const { return call("_query_device_count"); }
  nb::object find_by_index(nb::handle indices) const { return call("_find_devices_nvml", indices); }
};

// `NvGPUDevice`, for its methods' `super` and for the finder, which makes its objects.
inline interop::ClassHandle device_class;
// `Pendrel`.
inline interop::ClassHandle finder_class;

void init_device(const Gpu& self, nb::handle name, nb::handle uuid, nb::handle index,
                 nb::handle bus_id, nb::handle total_memory);
void update_actual_free_memory(const Gpu& self);
// What NVML measures that the process holds on the GPU. Where it cannot tell that, all that the
// GPU has in use; 0 if NVML fails altogether.
Bytes resident_memory_of_process(const Gpu& self, std::int64_t pid);

void init_finder(const Finder& self, nb::handle gpu_list);
nb::object find_devices(const Finder& self);
std::int64_t query_device_count();
nb::list find_by_index(const nb::list& indices);

// Prints each GPU's `GPUInfo` as JSON.
void list_devices();

}  // namespace gpu_assigner::local
