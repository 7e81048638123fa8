// The entry points of torch.cuda and torch.accelerator that count the devices, name one by its
// number or act on the current one, which no torch call shows the hook. While the mode runs, the
// program sees one CUDA device, 0, and that is the GPU held.
#pragma once

#include <functional>

#include "morvane/automatic/controller.h"

namespace morvane::automatic {

// Replaces `owner.name` by `by`, wrapped in the `descriptor` type if one is named, until the
// mode's outermost exit.
using Replace = std::function<void(nb::handle owner, const char* name, const nb::object& by,
                                   const char* descriptor)>;

void take_over_device_entries(const Replace& replace);

// At a grant: makes the GPU PyTorch's current device, and takes the program's CUDA generator
// there from the GPU that held it.
void adopt_gpu(const Controller& cls, const Device& gpu);

}  // namespace morvane::automatic
