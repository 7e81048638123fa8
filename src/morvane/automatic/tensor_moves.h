// Moves tensors between devices in place, changing nothing about them but where they lie.
#pragma once

#include <vector>

#include "morvane/automatic/tracer.h"

namespace morvane::automatic {

// The tensors on one storage, which move together or not at all, so views still see each other's
// writes after a move that failed halfway.
struct Group {
  Storage source;
  std::vector<Tensor> tensors;
  Storage copy;  // Once the group has moved.
};

// Whether a storage's key is the storage itself, or else its address (as before PyTorch 2.2,
// when one storage could have several Python objects).
bool storages_keyed_by_identity();
nb::object storage_key(const Storage& storage);

// The tensors that are not on `destination` yet, by storage. Raises for one on a third device,
// before anything has moved.
std::vector<Group> plan_move(const interop::Iterable<Tensor>& tensors, const Device& source,
                             const Device& destination);

// Moves the planned groups, each one whole.
void carry_out(std::vector<Group>& groups, const Device& destination);

// The groups' tensors, as a weak set.
TensorSet tensors_of(const std::vector<Group>& groups);

// Returns the tensors moved.
inline TensorSet move_tensors(const interop::Iterable<Tensor>& tensors, const Device& source,
                              const Device& destination) {
  std::vector<Group> groups = plan_move(tensors, source, destination);
  carry_out(groups, destination);
  return tensors_of(groups);
}

}  // namespace morvane::automatic
