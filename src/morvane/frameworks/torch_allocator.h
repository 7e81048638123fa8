// The view of a `PyTorchMorvane`.
#pragma once

#include "morvane/frameworks/switchable.h"
#include "morvane/frameworks/torch_views.h"

namespace morvane {

struct TorchAllocator : Allocator {
  using Allocator::Allocator;

  Device device() const { return call<Device>("get_device"); }
  void move_state_to(nb::handle device) const { call("_move_models_to_device", device); }
  // The job has one CUDA generator: the GPU granted takes its state, and the GPU given back keeps
  // it for the next.
  void take_cuda_generator() const { call("_take_cuda_generator"); }
  void keep_cuda_generator() const { call("_keep_cuda_generator"); }
};

inline void import_torch_types(const interop::Module& m) {
  import_torch(m);
  m.import_from("torch.nn", {"Module"});
  m.import_from("torch.optim", {"Optimizer"});
  m.import_from("torch.optim.lr_scheduler", {"LRScheduler"});
}

}  // namespace morvane
