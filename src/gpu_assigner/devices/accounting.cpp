#include "gpu_assigner/devices/accounting.h"

#include <array>

#include "interop/interpreter_private.h"

namespace gpu_assigner {
namespace {

// A property of `GPUDevice` that returns a field, in the order of `FieldProperty`.
struct PropertyField {
  interop::AttributeName name;
  interop::AttributeName field;
};
constexpr std::array<PropertyField, 2> kFieldProperties = {{
    {"total_memory", "_total_memory"},
    {"resident_memory", "_resident_memory"},
}};
// Each as `GPUDevice` defines it, kept for good, so that no other object can take its address.
std::array<PyObject*, kFieldProperties.size()> own_properties = {};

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

void DeviceFields::remember_own_properties(nb::handle device_class) {
  const nb::object names = nb::getattr(device_class, "__dict__");
  for (std::size_t i = 0; i < kFieldProperties.size(); ++i) {
    own_properties[i] = nb::object(names[kFieldProperties[i].name.object()]).release().ptr();
  }
}

Bytes DeviceFields::read_through(FieldProperty which) const {
  const auto index = static_cast<std::size_t>(which);
  const auto& [name, field] = kFieldProperties[index];
  PyTypeObject* const type = Py_TYPE(ptr());
  // A class with a lookup of its own may answer for the property without calling it.
  const bool is_looked_up_as_usual = type->tp_getattro == PyObject_GenericGetAttr;
  const bool is_own = is_looked_up_as_usual && own_properties[index] != nullptr &&
                      interop::interpreter_private::find_in_class(type, name.object().ptr()) ==
                          own_properties[index];
  return get<Bytes>(is_own ? field : name);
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
    // As the properties say, which a subclass may override.
    self.set_free_memory(self.total_memory_now() - self.resident_memory_now());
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
  Device(base).add_job(peak, resident);
  if (const auto amount = transient_memory(peak, resident)) {
    self.add_actual_free_memory(-*amount);
  } else {
    self.set_actual_free_memory(0);
  }
}

void measured::release(const DeviceFields& self, nb::handle base, std::optional<Bytes> peak,
                       std::optional<Bytes> resident) {
  Device(base).remove_job(peak, resident);
  if (const auto amount = transient_memory(peak, resident)) {
    self.add_actual_free_memory(*amount);
  } else {
    self.set_actual_free_memory(self.total_memory_now());
  }
}

void measured::release_resident(const DeviceFields& self, nb::handle base, Bytes resident) {
  Device(base).release_resident_memory(resident);
  self.add_actual_free_memory(resident);
}

}  // namespace gpu_assigner
