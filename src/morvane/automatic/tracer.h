// The view of a `Tolter`.
#pragma once

#include <vector>

#include "morvane/frameworks/torch_views.h"

namespace morvane::automatic {

// A `WeakIdKeyDictionary`.
template <class Value>
struct TensorMap : interop::Dict<Tensor, Value> {
  using interop::Dict<Tensor, Value>::Dict;

  // In a single lookup. Nothing for a value of None.
  std::optional<Value> find(const Tensor& key) const {
    return this->template call<std::optional<Value>>("get", key);
  }

  // Bypasses the map's Python code, which costs about as much as a small torch call. The
  // maps of an old PyTorch do not name their type of reference, and take the long way.
  void put(const Tensor& key, const Value& value) const {
    const nb::object reference_type = nb::getattr(*this, "ref_type", nb::none());
    if (reference_type.is_none()) return interop::Dict<Tensor, Value>::put(key, value);
    const nb::tuple arguments = nb::make_tuple(key, this->get("_remove"));
    auto* type = reinterpret_cast<PyTypeObject*>(reference_type.ptr());
    const nb::object reference = interop::checked(type->tp_new(type, arguments.ptr(), nullptr));
    reference.attr("_id") = interop::checked(PyLong_FromVoidPtr(key.ptr()));
    this->get("data")[reference] = value;
  }
};

// Every `nn.Parameter` alive. `nn.Parameter(tensor)`, and so a deep copy of a model, makes a tensor
// without any torch call, so only the garbage collector knows them all.
inline std::vector<Tensor> live_parameters() {
  const nb::object parameter_type = torch().attr("nn").attr("Parameter");
  std::vector<Tensor> found;
  for (const nb::handle object :
       interop::as<nb::list>(interop::import("gc").attr("get_objects")())) {
    if (has_type(object, parameter_type)) found.emplace_back(nb::borrow(object));
  }
  return found;
}

// From a CUDA index to a device.
using DeviceMap = interop::Dict<std::optional<std::int64_t>, Device>;

using TensorDevices = TensorMap<Device>;
using TensorSet = TensorMap<nb::object>;  // The values are None.

struct Tracer : interop::View {
  using View::View;

  // Each traced tensor, with the device that the program is shown for it.
  TensorDevices tensors() const { return get<TensorDevices>("tensors"); }

  // The tensors that wait on the CPU, by the program's index of the device that they left.
  interop::Dict<std::int64_t, TensorSet> evacuated() const {
    return get<interop::Dict<std::int64_t, TensorSet>>("evacuated_tensors_map");
  }

  std::optional<std::int64_t> evacuated_from(nb::handle tensor) const {
    return call<std::optional<std::int64_t>>("get_evacuated_device", tensor);
  }
  void add_grads() const { call("add_grads"); }
  void add_view_bases(const DeviceMap& user_devices) const {
    call("register_untraced_tensors", user_devices);
  }
  void evacuate(std::optional<std::int64_t> user_index, const Device& gpu) const {
    call("evacuate_tensors", user_index, gpu);
  }
  void restore(std::int64_t user_index, const Device& gpu) const {
    call("restore_tensors", user_index, gpu);
  }
};

}  // namespace morvane::automatic
