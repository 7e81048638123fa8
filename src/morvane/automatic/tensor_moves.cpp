#include "morvane/automatic/tensor_moves.h"

namespace morvane::automatic {
namespace {

using namespace interop;

// The tensors on one storage.
using Group = std::vector<Tensor>;

// From a storage's key to the position of its group.
using StorageMap = Dict<nb::object, std::size_t>;

std::vector<Group> group_by_storage(const Iterable<Tensor>& tensors, const Device& source,
                                    const Device& destination, const StorageMap& storages) {
  std::vector<Group> groups;
  for (const Tensor& tensor : tensors) {
    const Device device = tensor.device();
    if (device.same_as(destination)) continue;
    if (!device.same_as(source)) {
      raise(PyExc_RuntimeError,
            "A tensor is on {}. This device is neither source({}) nor destination({}).", device,
            source, destination);
    }
    const nb::object key = global("get_storage_key")(tensor.storage());
    const std::size_t position = storages.find(key).value_or(groups.size());
    if (position == groups.size()) {
      storages.put(key, position);
      groups.emplace_back();
    }
    groups[position].push_back(tensor);
  }
  return groups;
}

// A tensor of the same kind and layout as `original`, on another storage.
Tensor twin_on(const Storage& storage, const Device& device, const Tensor& original) {
  Tensor twin;
  const auto build = [&] {
    twin = Tensor::empty(original.dtype(), device);
    twin.lay_out_like(original, storage);
  };
  // The mode that a tensor is made in decides whether it is an inference tensor.
  if (original.is_inference() == truth(torch().attr("is_inference_mode_enabled")())) {
    build();
  } else {
    with(torch().attr("inference_mode")(original.is_inference()), build);
  }
  return twin;
}

void move_group(const Group& group, const Device& destination) {
  const Storage copy = group.front().storage().copy_to(destination);
  Group twins;
  for (const Tensor& tensor : group) twins.push_back(twin_on(copy, destination, tensor));
  // No Python code runs in this loop, so not even an interrupt can split the group.
  for (std::size_t i = 0; i < group.size(); ++i) group[i].set_data(twins[i]);
}

}  // namespace

TensorSet move_tensors(const Iterable<Tensor>& tensors, const Device& source,
                       const Device& destination) {
  if (!destination.is_cuda() && destination.kind() != "cpu") {
    raise(PyExc_RuntimeError, "Device type ({}) is not supported", destination);
  }
  const StorageMap storages(global("make_storage_dict")());
  TensorSet moved(global("WeakIdKeyDictionary")());
  unhooked([&] {
    for (const Group& group : group_by_storage(tensors, source, destination, storages)) {
      move_group(group, destination);
      for (const Tensor& tensor : group) moved.put(tensor, nb::none());
    }
  });

  // The keys are weak: a source storage that is still there has a user that did not move.
  if (global<bool>("use_storage_as_key") && !storages.empty()) {
    logger().warning(
        "There may be untracked tensors and some views may be broken. ({} storage refs. remain) ",
        storages.size());
  }
  return moved;
}

}  // namespace morvane::automatic
