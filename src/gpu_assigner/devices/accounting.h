// The bookkeeping of a device's memory. Nothing here is bounded or checked: a figure may go
// negative or above the total.
#pragma once

#include "gpu_assigner/devices/device.h"

namespace gpu_assigner {

// What a device's own methods see of it.
struct DeviceFields : Device {
  using Device::Device;

  void init(const std::string& name, const std::string& uuid, std::int64_t index,
            const std::string& bus_id, Bytes total_memory) const;
  // Copies the field `_x` into the message's `x`.
  void copy_to(nb::handle message, std::initializer_list<const char*> fields) const;

  std::string own_uuid() const { return get<std::string>("_uuid"); }

  // What the properties of these names return. One that `GPUDevice` defines returns a field, which
  // is then read directly, at a fraction of the cost of the call; one that replaces it is called.
  Bytes total_memory_now() const { return read_through(FieldProperty::kTotalMemory); }
  Bytes resident_memory_now() const { return read_through(FieldProperty::kResidentMemory); }
  // Once the class is made, with those properties.
  static void remember_own_properties(nb::handle device_class);

  void set_free_memory(Bytes amount) const { set("_free_memory", amount); }
  void add_free_memory(Bytes amount) const { add("_free_memory", amount); }
  void add_resident_memory(Bytes amount) const { add("_resident_memory", amount); }
  void add_jobs(int count) const { add("_job_count", count); }

  void set_actual_free_memory(Bytes amount) const { set("_actual_free_memory", amount); }
  void add_actual_free_memory(Bytes amount) const { add("_actual_free_memory", amount); }
  void set_address(const std::string& address) const { set("_address", address); }

 private:
  enum class FieldProperty : std::uint8_t { kTotalMemory, kResidentMemory };
  Bytes read_through(FieldProperty which) const;

  // The name stays a literal, which is interned once rather than at every booking.
  void add(interop::AttributeName field, std::int64_t amount) const {
    set(field, get(field) + nb::int_(amount));
  }
};

// The predicted figures, which every device keeps. Without a peak, a job takes the whole GPU.
namespace predicted {
void allocate(const DeviceFields& self, std::optional<Bytes> peak, std::optional<Bytes> resident);
void release(const DeviceFields& self, std::optional<Bytes> peak, std::optional<Bytes> resident);
void allocate_resident(const DeviceFields& self, Bytes resident);
void release_resident(const DeviceFields& self, Bytes resident);
}  // namespace predicted

// The measured free memory, which local and remote devices move along between two measurements.
// `base` is the device's `super()`.
namespace measured {
void allocate(const DeviceFields& self, nb::handle base, std::optional<Bytes> peak,
              std::optional<Bytes> resident);
void release(const DeviceFields& self, nb::handle base, std::optional<Bytes> peak,
             std::optional<Bytes> resident);
void release_resident(const DeviceFields& self, nb::handle base, Bytes resident);
}  // namespace measured

}  // namespace gpu_assigner
