// The view of a `Tolter`.
#pragma once

#include "interop/cached_lookups.h"
#include "morvane/frameworks/torch_views.h"

namespace morvane::automatic {

// A map whose keys are held weakly and compared by identity, such as a `WeakIdMap`.
template <class Value>
struct TensorMap : interop::Dict<Tensor, Value> {
  using interop::Dict<Tensor, Value>::Dict;

  // These go through the mapping protocol, which a `WeakIdMap` serves without a method lookup.
  // Nothing for a missing key.
  std::optional<Value> find(const Tensor& key) const {
    if (!this->contains(key)) return std::nullopt;
    return this->at(key);
  }
  void put(const Tensor& key, const Value& value) const {
    interop::checked(PyObject_SetItem(this->ptr(), key.ptr(), interop::to_python(value).ptr()));
  }
};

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
  bool has_evacuated() const { return get<bool>("evacuated_tensors_map"); }

  std::optional<std::int64_t> evacuated_from(nb::handle tensor) const {
    return call<std::optional<std::int64_t>>("get_evacuated_device", tensor);
  }
  void add_grads() const { call("add_grads"); }
  void add_alias(const Tensor& tensor) const { call("_add_alias", tensor); }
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
