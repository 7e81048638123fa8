// Moves tensors between devices in place, changing nothing about them but where they lie.
#pragma once

#include "morvane/automatic/tracer.h"

namespace morvane::automatic {

// Returns the tensors that were not on `destination` yet. Those that share a storage move together
// or not at all, so views still see each other's writes after a move that failed halfway.
TensorSet move_tensors(const interop::Iterable<Tensor>& tensors, const Device& source,
                       const Device& destination);

}  // namespace morvane::automatic
