// Moves the tensors that optimizers and schedulers keep, which moving a model does not. Each tensor
// keeps its identity.
#pragma once

#include "interop/interop.h"

namespace morvane {

void optimizer_to(nb::handle optimizer, nb::handle device);
void scheduler_to(nb::handle scheduler, nb::handle device);

}  // namespace morvane
