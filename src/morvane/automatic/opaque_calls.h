// Calls that reach PyTorch's C++ with no torch call that the hook could see: those of TorchScript
// code, the torch.func transforms, which wrap their inputs first, and custom autograd functions,
// which note where their inputs lie first. Also the threads that the program starts, whose torch
// calls would not reach the mode at all.
#pragma once

#include "morvane/automatic/controller.h"

namespace morvane::automatic {

// While the mode is entered, such calls bring back the evacuated tensors that they read, and trace
// the CUDA tensors that they return. Entries may nest: the outermost exit puts PyTorch back.
void take_over_opaque_calls(const HookClass& hook);
void give_back_opaque_calls(const HookClass& hook);

}  // namespace morvane::automatic
