// The view of a `PyTorchMorvane`, and the little of PyTorch that its family uses everywhere.
#pragma once

#include "morvane/frameworks/switchable.h"

namespace morvane {

struct TorchAllocator : Allocator {
  using Allocator::Allocator;

  nb::object device() const { return call("get_device"); }
  void move_state_to(nb::handle device) const { call("_move_models_to_device", device); }
};

inline nb::object torch_device(const std::string& name) {
  return interop::global("torch").attr("device")(name);
}

inline nb::object torch_cuda() { return interop::global("torch").attr("cuda"); }

inline void import_torch_types(const interop::Module& m) {
  m.import_from("torch.nn", {"Module"});
  m.import_from("torch.optim", {"Optimizer"});
  m.import_from("torch.optim.lr_scheduler", {"LRScheduler"});
}

}  // namespace morvane
