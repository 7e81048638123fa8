// The view of a `Tolter`.
#pragma once

#include "morvane/automatic/torch_views.h"

namespace morvane::automatic {

// A `WeakIdKeyDictionary` whose values are None.
using TensorSet = interop::Dict<Tensor, nb::object>;

// A `WeakIdKeyDictionary`.
struct TensorDevices : interop::Dict<Tensor, Device> {
  using Dict::Dict;

  // `put`, but without the map's Python code, which costs about as much as a small torch call.
  void put_quickly(const Tensor& tensor, const Device& device) const {
    const nb::object key_type = get("ref_type");
    const nb::tuple arguments = nb::make_tuple(tensor, get("_remove"));
    auto* type = reinterpret_cast<PyTypeObject*>(key_type.ptr());
    const nb::object key = interop::checked(type->tp_new(type, arguments.ptr(), nullptr));
    key.attr("_id") = interop::checked(PyLong_FromVoidPtr(tensor.ptr()));
    get("data")[key] = device;
  }
};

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
