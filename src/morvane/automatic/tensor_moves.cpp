#include "morvane/automatic/tensor_moves.h"

#include <unordered_map>

#include "morvane/automatic/weak_map.h"

namespace morvane::automatic {
namespace {

using namespace interop;

Torch torch_module() { return module_value<"torch", Torch>(); }

// The mode that a tensor is made in decides whether it is an inference tensor.
template <class Body>
void in_mode_of(const Tensor& original, bool in_inference_mode, Body&& body) {
  const bool inference = original.is_inference();
  if (inference == in_inference_mode) {
    body();
  } else {
    with(torch_module().inference_mode(inference), body);
  }
}

// A tensor of the same kind and layout as `original`, on `storage`.
Tensor twin_on(const Storage& storage, const Device& device, const Tensor& original,
               bool in_inference_mode) {
  Tensor twin;
  in_mode_of(original, in_inference_mode, [&] {
    twin = Tensor::empty(original.dtype(), device);
    twin.lay_out_like(original, storage);
  });
  return twin;
}

// Whether the tensor's elements are its storage's bytes, in order. A copy of the tensor is then a
// copy of the whole storage, with the same layout.
bool fills(const Tensor& tensor, const Storage& storage) {
  return tensor.storage_offset() == 0 && tensor.is_contiguous() &&
         tensor.byte_count() == storage.byte_count() && !tensor.is_conj() && !tensor.is_neg();
}

void move_group(Group& group, const Device& destination, bool in_inference_mode) {
  // The common case, parameters and their state, costs a single call.
  if (group.tensors.size() == 1 && fills(group.tensors.front(), group.source)) {
    const Tensor& tensor = group.tensors.front();
    Tensor copy;
    in_mode_of(tensor, in_inference_mode, [&] { copy = tensor.to(destination); });
    group.copy = copy.storage();
    tensor.set_data(copy);
    return;
  }
  group.copy = group.source.copy_to(destination);
  std::vector<Tensor> twins;
  twins.reserve(group.tensors.size());
  for (const Tensor& tensor : group.tensors) {
    twins.push_back(twin_on(group.copy, destination, tensor, in_inference_mode));
  }
  // No Python code runs in this loop, so not even an interrupt can split the group.
  for (std::size_t i = 0; i < twins.size(); ++i) {
    group.tensors[i].set_data(twins[i]);
  }
}

// A JIT trace under way would record the move in the program's graph, as constants that need a
// gradient, which it refuses.
template <class Body>
void unrecorded(Body&& body) {
  const nb::object tracing = private_torch("_C._get_tracing_state")();
  if (tracing.is_none()) return body();
  private_torch("_C._set_tracing_state")(nb::none());
  try_finally(body, [&] { private_torch("_C._set_tracing_state")(tracing); });
}

// The number of source storages that something that did not move still uses. Drops the groups'
// references to them.
std::int64_t storages_still_used(std::vector<Group>& groups) {
  std::vector<nb::object> references;
  references.reserve(groups.size());
  for (Group& group : groups) {
    references.push_back(checked(PyWeakref_NewRef(group.source.ptr(), nullptr)));
    group.source = Storage();
  }
  std::int64_t count = 0;
  for (const nb::object& reference : references) {
    count += checked(PyObject_CallNoArgs(reference.ptr())).is_none() ? 0 : 1;
  }
  return count;
}

}  // namespace

bool storages_keyed_by_identity() { return module_value<"use_storage_as_key", bool>(); }

nb::object storage_key(const Storage& storage) {
  return storages_keyed_by_identity() ? nb::object(storage) : storage.address();
}

std::vector<Group> plan_move(const Iterable<Tensor>& tensors, const Device& source,
                             const Device& destination) {
  if (!destination.is_cuda() && destination.kind() != "cpu") {
    raise(PyExc_RuntimeError, "Device type ({}) is not supported", destination);
  }
  const bool by_identity = storages_keyed_by_identity();
  std::vector<Group> groups;
  // A storage's object, which the group keeps alive, or its address.
  std::unordered_map<std::intptr_t, std::size_t> positions;
  unhooked([&] {
    for (const Tensor& tensor : tensors) {
      const Device device = tensor.device();
      if (equal(device, destination)) continue;
      if (!equal(device, source)) {
        raise(PyExc_RuntimeError,
              "A tensor is on {}. This device is neither source({}) nor destination({}).", device,
              source, destination);
      }
      const Storage storage = tensor.storage();
      const auto key = by_identity ? reinterpret_cast<std::intptr_t>(storage.ptr())
                                   : as<std::intptr_t>(storage.address());
      const auto [position, added] = positions.try_emplace(key, groups.size());
      if (added) groups.push_back({storage, {}, Storage()});
      groups[position->second].tensors.push_back(tensor);
    }
  });
  return groups;
}

void carry_out(std::vector<Group>& groups, const Device& destination) {
  const bool in_inference_mode = torch_module().is_inference_mode_enabled();
  // Copies of tensors that need a gradient would otherwise record how they were made.
  unhooked([&] {
    with(torch_module().no_grad(), [&] {
      unrecorded([&] {
        for (Group& group : groups) move_group(group, destination, in_inference_mode);
      });
    });
  });

  if (storages_keyed_by_identity()) {
    if (const std::int64_t remaining = storages_still_used(groups); remaining > 0) {
      logger().warning(
          "There may be untracked tensors and some views may be broken. ({} storage refs. remain) ",
          remaining);
    }
  }
}

TensorSet tensors_of(const std::vector<Group>& groups) {
  const TensorSet tensors(new_weak_map());
  for (const Group& group : groups) {
    for (const Tensor& tensor : group.tensors) tensors.put(tensor, nb::none());
  }
  return tensors;
}

}  // namespace morvane::automatic
