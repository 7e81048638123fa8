#include "gpu_assigner/devices/accounting.h"

namespace gpu_assigner {
namespace {

// What an allocation needs beyond its resident part, which is booked separately. Empty for one that
// takes the whole GPU.
std::optional<Bytes> transient_memory(std::optional<Bytes> peak, std::optional<Bytes> resident) {
  if (!peak || *peak == 0) return std::nullopt;
  return *peak - resident.value_or(0);
}

}  // namespace

void DeviceFields::init(const std::string& name, const std::string& uuid, std::int64_t index,
                        const std::string& bus_id, Bytes total_memory) const {
  set("_name", name);
  set("_uuid", uuid);
  set("_index", index);
  set("_bus_id", bus_id);
  set("_total_memory", total_memory);
  set("_free_memory", total_memory);
  set("_resident_memory", 0);
  set("_job_count", 0);
}

void DeviceFields::copy_to(nb::handle message, std::initializer_list<const char*> fields) const {
  for (const char* field : fields) message.attr(field) = attr(("_" + std::string(field)).c_str());
}

void predicted::allocate(const DeviceFields& self, std::optional<Bytes> peak,
                         std::optional<Bytes> resident) {
  if (const auto amount = transient_memory(peak, resident)) {
    self.add_free_memory(-*amount);
  } else {
    self.set_free_memory(0);
  }
  self.add_jobs(1);
}

void predicted::release(const DeviceFields& self, std::optional<Bytes> peak,
                        std::optional<Bytes> resident) {
  if (const auto amount = transient_memory(peak, resident)) {
    self.add_free_memory(*amount);
  } else {
    // Through the properties, which a subclass may override.
    self.set_free_memory(self.total_memory() - self.resident_memory());
  }
  self.add_jobs(-1);
}

void predicted::allocate_resident(const DeviceFields& self, Bytes resident) {
  self.add_resident_memory(resident);
  self.add_free_memory(-resident);
}

void predicted::release_resident(const DeviceFields& self, Bytes resident) {
  allocate_resident(self, -resident);
}

void measured::allocate(const DeviceFields& self, nb::handle base, std::optional<Bytes> peak,
                        std::optional<Bytes> resident) {
  base.attr("allocate")(peak, resident);
  if (const auto amount = transient_memory(peak, resident)) {
    self.add_actual_free_memory(-*amount);
  } else {
    self.set_actual_free_memory(0);
  }
}

void measured::release(const DeviceFields& self, nb::handle base, std::optional<Bytes> peak,
                       std::optional<Bytes> resident) {
  base.attr("release")(peak, resident);
  if (const auto amount = transient_memory(peak, resident)) {
    self.add_actual_free_memory(*amount);
  } else {
    self.set_actual_free_memory(self.total_memory());
  }
}

void measured::release_resident(const DeviceFields& self, nb::handle base, Bytes resident) {
  base.attr("release_resident_memory")(resident);
  self.add_actual_free_memory(resident);
}

}  // namespace gpu_assigner
