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
  // While a phase begins, a hand-over saves the generators as they were when the process last
  // resumed, since the restarted process runs what came after that point again.
  void set_beginning_phase(bool beginning) const { set("_beginning_phase", beginning); }
};

inline void import_torch_types(const interop::Module& m) {
  import_torch(m);
  m.import_from("torch.nn", {"Module"});
  m.import_from("torch.optim", {"Optimizer"});
  m.import_from("torch.optim.lr_scheduler", {"LRScheduler"});
}

}  // namespace morvane
