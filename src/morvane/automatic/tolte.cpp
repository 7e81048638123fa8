// morvane.tolte: remembers a program's GPU tensors, and takes them to the CPU and back.

#include "morvane/automatic/tensor_moves.h"
#include "morvane/automatic/weak_map.h"

namespace morvane::automatic {
namespace {

using namespace interop;

// Storages, weakly where a storage keeps one Python object.
nb::object new_storage_set() {
  return storages_keyed_by_identity() ? new_weak_map() : nb::object(nb::dict());
}

struct Self : Tracer {
  using Tracer::Tracer;

  void init() const {
    set("tensors", new_weak_map());
    set("evacuated_tensors_map", nb::dict());
    set("evacuated_storages_map", nb::dict());
  }
  // The storages that the tensors in `evacuated()` took to the CPU, under the same indexes.
  Dict<std::int64_t, Dict<>> left_storages() const {
    return get<Dict<std::int64_t, Dict<>>>("evacuated_storages_map");
  }
  Device canonical(nb::handle device) const { return call<Device>("canonicalize_device", device); }
  bool is_traced(const Tensor& tensor) const { return tensors().contains(tensor); }
  bool is_evacuated(nb::handle tensor) const { return evacuated_from(tensor).has_value(); }
};

Device canonicalize_device(nb::handle /*self*/, nb::handle name) {
  const nb::object type = Device::python_type();
  Device device(has_type(name, type) ? nb::borrow(name) : type(name));
  if (device.is_cuda() && !device.index()) {
    raise(PyExc_RuntimeError, "cuda device index must be specified");
  }
  return device;
}

TensorSet move(nb::handle /*self*/, const Iterable<Tensor>& tensors, const Device& source,
               const Device& destination) {
  return move_tensors(tensors, source, destination);
}

void register_untraced_tensors(const Self& self, const DeviceMap& user_devices) {
  const TensorDevices traced = self.tensors();
  const TensorDevices bases(new_weak_map());
  for (const Tensor& tensor : traced) {
    const std::optional<Tensor> base = tensor.view_base();
    if (base && base->is_cuda() && !traced.contains(*base)) {
      bases.put(*base, user_devices.at(base->device().index()));
    }
  }
  traced.update(bases);
  logger().debug("register {} tensors", bases.size());
}

void add_grads(const Self& self) {
  const TensorDevices traced = self.tensors();
  const TensorDevices grads(new_weak_map());
  for (const Tensor& tensor : traced) {
    if (!tensor.is_leaf()) continue;
    const std::optional<Tensor> grad = tensor.grad();
    if (grad && !traced.contains(*grad)) grads.put(*grad, grad->device());
  }
  traced.update(grads);
}

std::vector<Tensor> those_on(const Device& device, const Iterable<Tensor>& tensors) {
  std::vector<Tensor> found;
  unhooked([&] {
    for (const Tensor& tensor : tensors) {
      if (tensor.device().same_as(device)) found.push_back(tensor);
    }
  });
  return found;
}

// Takes back the note of the tensors that a failed move left on `device`.
void forget_those_on(const Device& device, const TensorSet& waiting) {
  for (const Tensor& tensor : those_on(device, waiting)) waiting.erase(tensor);
}

// Notes the tensors before they move, and takes back the note of those that a failure left behind.
// In the other order, an interrupt could leave a tensor on the CPU that nothing would bring back.
void evacuate_tensors(const Self& self, std::int64_t user_index, nb::handle device) {
  const Device gpu = self.canonical(device);
  if (!self.evacuated().contains(user_index)) {
    self.evacuated().put(user_index, TensorSet(new_weak_map()));
    self.left_storages().put(user_index, Dict<>(new_storage_set()));
  }
  const TensorSet waiting = self.evacuated().at(user_index);
  std::vector<Group> groups;
  try_except(
      [&] {
        groups = plan_move(self.tensors(), gpu, Device::named("cpu"));
        for (const Group& group : groups) {
          for (const Tensor& tensor : group.tensors) waiting.put(tensor, nb::none());
        }
        carry_out(groups, Device::named("cpu"));
      },
      PyExc_BaseException,
      [&](nb::handle) {
        forget_those_on(gpu, waiting);
        if (waiting.empty()) {
          self.evacuated().erase(user_index);
          self.left_storages().erase(user_index);
        }
        throw;
      });
  const Dict<> storages = self.left_storages().at(user_index);
  for (const Group& group : groups) storages.put(storage_key(group.copy), nb::none());
}

// `nn.Parameter(tensor)` makes a tensor without a torch call. Made during a pause, it may hold
// all that is left of an evacuated tensor.
bool add_alias(const Self& self, const Tensor& tensor) {
  if (!tensor.is_dense() || self.is_traced(tensor)) return false;
  nb::object key;
  unhooked([&] { key = storage_key(tensor.storage()); });
  for (const auto& [user_index, storages] : self.left_storages().items()) {
    if (!storages.contains(key)) continue;
    self.evacuated().at(user_index).put(tensor, nb::none());
    self.tensors().put(tensor, Device::named(format("cuda:{}", user_index)));
    return true;
  }
  return false;
}

void restore_tensors(const Self& self, std::int64_t user_index, nb::handle device) {
  const Device gpu = self.canonical(device);
  const TensorSet waiting = self.evacuated().at(user_index);
  try_except(
      [&] {
        std::vector<Group> groups = plan_move(waiting, Device::named("cpu"), gpu);
        carry_out(groups, gpu);
      },
      PyExc_BaseException,
      [&](nb::handle) {
        forget_those_on(gpu, waiting);
        throw;
      });
  self.evacuated().erase(user_index);
  self.left_storages().erase(user_index);
}

std::optional<std::int64_t> get_evacuated_device(const Self& self, const Tensor& tensor) {
  for (const auto& [user_index, waiting] : self.evacuated().items()) {
    if (waiting.contains(tensor)) return user_index;
  }
  return std::nullopt;
}

void print_tensors(const Self& self) {
  constexpr const char* kRule = "------------------";
  const nb::object id = builtin("id");
  unhooked([&] {
    print_line(kRule);
    for (const Tensor& tensor : self.tensors()) {
      print_line(
          "tensor(id={}, device={}, dtype={}, numel={},use_count={}, storage_id={},evacuated={})",
          id(tensor), tensor.device(), tensor.dtype(), tensor.numel(), tensor.use_count(),
          id(tensor.storage()), self.is_evacuated(tensor));
    }
    print_line(kRule);
  });
}

// Only since PyTorch 2.2 does a storage keep one Python object, which can be its key.
void declare_storage_keys(const Module& m) {
  const bool by_identity = Torch(torch()).is_at_least("2.2.0");
  m.constant("use_storage_as_key", by_identity);
  m.constant("StorageKeyType", builtin("int") | Storage::python_type());
  m.def("make_storage_dict",
        [by_identity] { return by_identity ? new_weak_map() : nb::object(nb::dict()); });
  m.def(
      "get_storage_key",
      [by_identity](const Storage& storage) {
        return by_identity ? nb::object(storage) : storage.address();
      },
      arg("storage", "torch.storage.UntypedStorage"), returns("StorageKeyType"));
}

void declare_tracer() {
  const Parameter tensor = arg("tensor", "torch.Tensor");
  const Parameter user_index = arg("usr_device_index", "int");
  const Parameter device = arg("device", "str | torch.device");
  Class("Tolter")
      .doc("Traces tensors, weakly and by identity, and moves them off a GPU and back in place.")
      .def("__init__", &Self::init, returns("None"))
      .def("canonicalize_device", canonicalize_device, device, returns("torch.device"))
      .def("move_tensors", move, arg("tensor_iter", "Iterable[torch.Tensor]"),
           arg("src_device", "torch.device"), arg("dst_device", "torch.device"),
           returns("WeakIdMap"),
           doc("Move tensors in place, with one copy for each storage. Returns those moved."))
      .def("register_untraced_tensors", register_untraced_tensors,
           arg("device_map_r", "dict[int, torch.device]"), returns("None"),
           doc("Trace the CUDA tensors that traced tensors are views of."))
      .def("evacuate_tensors", evacuate_tensors, user_index, device, returns("None"),
           doc("Move the traced tensors from a GPU to the CPU."))
      .def("restore_tensors", restore_tensors, user_index, arg("dst_device", "str | torch.device"),
           returns("None"), doc("Bring back all tensors evacuated under that index."))
      .def("is_traced", &Self::is_traced, tensor, returns("bool"))
      .def("get_evacuated_device", get_evacuated_device, tensor, returns("Optional[int]"))
      .def("is_evacuated", &Self::is_evacuated, tensor, returns("bool"))
      .def("print_tensors", print_tensors, returns("None"))
      .def("add_grads", add_grads, returns("None"), doc("Trace the gradients of traced leaves."))
      .def("_add_alias", add_alias, tensor, returns("bool"),
           doc("Count a tensor that shares an evacuated storage, made without a torch call, as "
               "evacuated with it."))
      .create();
}

}  // namespace

INTEROP_MODULE(tolte, m) {
  m.import_from("typing", {"Iterable", "Optional"});
  import_torch(m);
  m.import_from("torch.utils.weak", {"WeakIdKeyDictionary"});
  m.add_logger();
  m.constant("WeakIdMap", make_weak_map_type());
  declare_storage_keys(m);
  declare_tracer();
}

}  // namespace morvane::automatic
