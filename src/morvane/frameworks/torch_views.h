// Views of PyTorch's objects. They need the module to have called `import_torch`.
#pragma once

#include "interop/interop.h"
#include "morvane/frameworks/torch_private.h"

namespace morvane {

inline void import_torch(const interop::Module& m) {
  m.import("torch");
  m.import_from("torch", {"Tensor"});
}

inline nb::object torch() { return interop::global("torch"); }

inline nb::object private_torch(torch_private::Path listed) {
  const std::string_view path = listed.text;
  nb::object member = torch();
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('.', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    member = nb::getattr(member, nb::str(name.data(), name.size()));
    start = end + 1;
  }
  return member;
}

// Unlike isinstance(), this runs no Python code, which matters on every torch call.
inline bool has_type(nb::handle value, nb::handle type) {
  return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr())) != 0;
}

// Runs the body unseen by torch function modes, so tensors show where they really lie.
template <class Body>
void unhooked(Body&& body) {
  interop::with(private_torch("_C.DisableTorchFunction")(), std::forward<Body>(body));
}

struct Device : interop::View {
  using View::View;

  static nb::object python_type() { return torch().attr("device"); }
  static Device named(const std::string& name) { return Device(python_type()(name)); }
  static bool is_cuda_device(nb::handle value) {
    return has_type(value, python_type()) && Device(value).is_cuda();
  }

  std::string kind() const { return get<std::string>("type"); }
  bool is_cuda() const { return kind() == "cuda"; }
  std::optional<std::int64_t> index() const { return get<std::optional<std::int64_t>>("index"); }
  bool same_as(const Device& other) const { return interop::equal(*this, other); }
};

// An `UntypedStorage`.
struct Storage : interop::View {
  using View::View;

  static nb::object python_type() { return torch().attr("UntypedStorage"); }

  nb::object address() const { return call("data_ptr"); }
  std::int64_t byte_count() const { return call<std::int64_t>("nbytes"); }

  // Not `storage.cuda(index)`, which takes index 0 to mean the current device.
  Storage copy_to(const Device& device) const {
    return Storage(python_type()(call("nbytes"), "device"_a = device))
        .call<Storage>("copy_", *this);
  }
};

struct Tensor : interop::View {
  using View::View;

  static nb::object python_type() { return interop::global("Tensor"); }
  // `Tensor.to`, as a torch function mode is given it.
  static nb::object unbound_to() { return python_type().attr("to"); }
  static Tensor empty(nb::handle dtype, const Device& device) {
    return Tensor(torch().attr("empty")(0, "dtype"_a = dtype, "device"_a = device));
  }

  Device device() const { return get<Device>("device"); }
  bool is_cuda() const { return get<bool>("is_cuda"); }
  bool is_leaf() const { return get<bool>("is_leaf"); }
  std::optional<Tensor> grad() const { return get<std::optional<Tensor>>("grad"); }
  // Unlike `grad`, this does not warn for a tensor that is no leaf.
  std::optional<Tensor> raw_grad() const {
    return get<std::optional<Tensor>>(torch_private::member("Tensor", "_grad"));
  }
  std::optional<Tensor> view_base() const {
    return get<std::optional<Tensor>>(torch_private::member("Tensor", "_base"));
  }

  nb::object dtype() const { return get("dtype"); }
  // Only a strided tensor has a storage.
  bool is_dense() const { return get("layout").is(torch().attr("strided")); }
  nb::object numel() const { return call("numel"); }
  Storage storage() const { return call<Storage>("untyped_storage"); }
  nb::object use_count() const { return call(torch_private::member("Tensor", "_use_count")); }
  bool is_inference() const { return call<bool>("is_inference"); }
  std::int64_t storage_offset() const { return call<std::int64_t>("storage_offset"); }
  bool is_contiguous() const { return call<bool>("is_contiguous"); }
  std::int64_t byte_count() const { return get<std::int64_t>("nbytes"); }
  // Whether it reads its storage conjugated or negated, which a copy makes plain.
  bool is_conj() const { return call<bool>("is_conj"); }
  bool is_neg() const { return call<bool>("is_neg"); }

  Tensor to(nb::handle device) const { return call<Tensor>("to", device); }
  Tensor data() const { return get<Tensor>("data"); }
  void set_data(const Tensor& data) const { set("data", data); }

  // From now on this tensor reads `storage` as `model` reads its own.
  void lay_out_like(const Tensor& model, const Storage& storage) const {
    call("set_", storage, model.call("storage_offset"), model.call("size"), model.call("stride"));
    if (model.is_conj()) private_torch("_C._set_conj")(*this, true);
    if (model.is_neg()) private_torch("_C._set_neg")(*this, true);
  }
};

// The module `torch`.
struct Torch : interop::View {
  using View::View;

  // Whether the version installed is `version` or a later one.
  bool is_at_least(const char* version) const {
    return get("__version__") >= get("torch_version").attr("TorchVersion")(version);
  }
  bool is_inference_mode_enabled() const { return call<bool>("is_inference_mode_enabled"); }
  // Context managers.
  nb::object inference_mode(bool enabled) const { return call("inference_mode", enabled); }
  nb::object no_grad() const { return call("no_grad"); }
  void clear_autocast_cache() const { call("clear_autocast_cache"); }

  // Classes and a module whose calls make tensors or run functions unseen by a torch function mode.
  nb::object parameter_class() const { return get("nn").attr("Parameter"); }
  nb::object autograd_function_class() const { return get("autograd").attr("Function"); }
  nb::object transforms() const { return get("func"); }
};

// A compiled method of a TorchScript module.
struct ScriptMethod : interop::View {
  using View::View;

  // The TorchScript module that it belongs to.
  nb::object owner() const { return get(torch_private::member("_C.ScriptMethod", "owner")); }
};

// The torch function mode of a default device, below any mode of ours.
struct DeviceContext : interop::View {
  using View::View;

  nb::object device() const {
    return get(torch_private::member("utils._device.DeviceContext", "device"));
  }
};

// `torch.save`, to a file object.
inline void save_to(nb::handle file, nb::handle object) { torch().attr("save")(object, file); }

// `torch.load`.
template <class... Options>
nb::object load_from(const std::string& path, Options&&... options) {
  return torch().attr("load")(path, std::forward<Options>(options)...);
}

// An `nn.Module`, or a stand-in that has its methods.
struct Model : interop::View {
  using View::View;

  static nb::object python_type() { return torch().attr("nn").attr("Module"); }
  Tensor first_parameter() const { return Tensor(interop::builtin("next")(call("parameters"))); }
  void move_to(nb::handle device) const { call("to", device); }
  // What a wrapper such as DistributedDataParallel holds; any other module is itself.
  nb::object unwrapped() const { return nb::getattr(*this, "module", *this); }
};

// A `torch.cuda.Stream`.
struct Stream : interop::View {
  using View::View;

  bool has_finished_the_work() const { return call<bool>("query"); }
};

// The module `torch.cuda`.
struct Cuda : interop::View {
  using View::View;

  bool is_available() const { return call<bool>("is_available"); }
  void initialise() const { call("init"); }
  int device_count() const { return call<int>("device_count"); }
  void set_device(const Device& gpu) const { call("set_device", gpu); }
  std::int64_t current_device() const { return call<std::int64_t>("current_device"); }
  // Of the device's default generator; the device as a `torch.device` or an index.
  nb::object rng_state(nb::handle gpu) const { return call("get_rng_state", gpu); }
  void set_rng_state(nb::handle state, const Device& gpu) const {
    call("set_rng_state", state, gpu);
  }
  void set_rng_state(nb::handle state, std::int64_t index) const {
    call("set_rng_state", state, index);
  }
  // Of the current device's.
  nb::object current_rng_state() const { return call("get_rng_state"); }
  void empty_cache() const { call("empty_cache"); }
  // cuBLAS keeps a workspace on each device from the first matrix product on, as an allocated
  // block that empty_cache() leaves. A CPU build has neither.
  void clear_blas_workspaces() const {
    if (call<bool>("is_initialized")) private_torch("_C._cuda_clearCublasWorkspaces")();
  }

  // Of its default stream.
  bool has_finished_the_work(const Device& gpu) const {
    return call<Stream>("default_stream", gpu).has_finished_the_work();
  }
  std::int64_t bytes_allocated(const Device& gpu) const {
    return call<std::int64_t>("memory_allocated", "device"_a = gpu);
  }
  std::int64_t bytes_reserved(const Device& gpu) const {
    return call<std::int64_t>("memory_reserved", "device"_a = gpu);
  }
};

inline Cuda cuda() { return Cuda(torch().attr("cuda")); }

// A `torch.distributed.FileStore`, of byte strings under text keys.
struct FileStore : interop::View {
  using View::View;

  void put(const std::string& key, const std::string& value) const { call("set", key, value); }
  // Waits until some process has put it.
  std::string at(const std::string& key) const { return interop::decoded(call("get", key)); }
};

// The module `torch.distributed`.
struct Distributed : interop::View {
  using View::View;

  nb::object world() const { return get<Groups>("group").world(); }
  // Every rank makes its groups in the same order. None: the default group's backends.
  nb::object new_group(const std::optional<std::string>& backend) const {
    return call("new_group", "backend"_a = backend);
  }
  void barrier(nb::handle group) const { call("barrier", "group"_a = group); }
  void destroy(nb::handle group) const { call("destroy_process_group", group); }
  // Shared by `ranks` processes, through a file at `path`.
  FileStore file_store(const std::string& path, std::int64_t ranks) const {
    return call<FileStore>("FileStore", path, ranks);
  }

  // None until the program has loaded `torch.distributed.optim`: importing it costs time, and
  // warns.
  static std::optional<nb::object> sharded_optimizer_type() {
    const std::optional<nb::object> module = interop::loaded_module("torch.distributed.optim");
    if (!module) return std::nullopt;
    return Optimizers(*module).sharded();
  }

 private:
  // `torch.distributed.group`.
  struct Groups : View {
    using View::View;
    nb::object world() const { return get("WORLD"); }
  };
  // `torch.distributed.optim`.
  struct Optimizers : View {
    using View::View;
    nb::object sharded() const { return get("ZeroRedundancyOptimizer"); }
  };
};

inline Distributed distributed() { return Distributed(torch().attr("distributed")); }

}  // namespace morvane
