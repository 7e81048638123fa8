// The view of a `Tolter`.
#pragma once

#include "morvane/automatic/torch_views.h"

namespace morvane::automatic {

// Both are a `WeakIdKeyDictionary`; a set's values are None.
using TensorDevices = interop::Dict<Tensor, Device>;
using TensorSet = interop::Dict<Tensor, nb::object>;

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
