/*
 * Runs a torch call so that the program can keep naming its own CUDA devices while the GPU comes
 * and goes. A function with a registered handler goes to that handler. Otherwise evacuated inputs
 * are brought back, device arguments are replaced by the GPU held, the call runs, and the CUDA
 * tensors it returns are traced under the device the program knows. Whether CUDA was involved
 * decides between noting the use and running a release check that was put off.
 */
#include "morvane/automatic/hook.h"

#include <set>

namespace morvane::automatic {
namespace {

using namespace interop;

// A dict's value, or an invalid object, in a single lookup.
nb::object lookup(nb::handle dict, nb::handle key) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  // Null means a missing key or a failed lookup, and only the error indicator tells them apart.
  if (value == nullptr && PyErr_Occurred() != nullptr) throw nb::python_error();
  return nb::borrow(value);
}

Iterable<> leaves_of(nb::handle tree) { return Iterable<>(module_value<"tree_leaves">()(tree)); }

// These are made once and kept for good, as the interpreter keeps the types they read.

// `torch.Tensor`.
nb::handle tensor_class() {
  static const nb::handle type = module_value<"Tensor">().release();
  return type;
}

bool is_cuda(nb::handle tensor) {
  static auto* const plain = new DirectGetter<"is_cuda">(tensor_class());
  return truth(plain->read(tensor));
}

nb::object device_of(nb::handle tensor) {
  static auto* const plain = new DirectGetter<"device">(tensor_class());
  return plain->read(tensor);
}

// The CUDA index of a device, or None.
nb::object index_of(nb::handle device) {
  static auto* const plain = new DirectGetter<"index">(Device::python_type());
  return plain->read(device);
}

// Elsewhere a bare integer is a size, a dimension or a value.
bool takes_device_number(const TorchCall& call, std::size_t position) {
  static const nb::handle to = Tensor::unbound_to().release();
  // x.to(1) arrives with x at position 0 and the number at position 1.
  return position == 1 && call.function().is(to);
}

// Returns whether the positional arguments use CUDA.
bool map_positional_devices(TorchCall& call, nb::handle tensor_type) {
  bool uses_cuda = false;
  for (std::size_t position = 0; position < call.args().size(); ++position) {
    const nb::object value = call.arg(position);
    if (has_type(value, tensor_type)) {
      uses_cuda = uses_cuda || is_cuda(value);
    } else if (const std::optional<Tensor> first = leading_tensor(value, tensor_type)) {
      uses_cuda = uses_cuda || is_cuda(*first);
    } else if (!PyLong_Check(value.ptr()) || takes_device_number(call, position)) {
      // Unlike the || above, |= calls its right side even when CUDA use is already known, which
      // matters because that call also replaces the argument.
      uses_cuda |= map_device_argument(call, position);
    }
  }
  return uses_cuda;
}

// A tensor that a torch.func transform wrapped before any torch call saw it. Its wrapper recorded
// where it lay, and a move under it would break the wrapper.
[[noreturn]] void refuse_hidden_tensor() {
  raise(
      PyExc_RuntimeError,
      "A torch.func transform holds a tensor that the automatic mode moved to the CPU when the GPU "
      "went back; look the transform up in torch.func while the program runs, so that it brings "
      "its inputs back first");
}

// `torch._C._functorch`.
struct Functorch {
  bool is_wrapper(nb::handle tensor) const {
    return truth(private_torch("_C._functorch.is_functorch_wrapped_tensor")(tensor));
  }
  nb::object unwrapped(nb::handle wrapper) const {
    return private_torch("_C._functorch.get_unwrapped")(wrapper);
  }
};

// Asks about the tensor itself, then peels off functorch wrappers one level at a time. An
// evacuated tensor under a wrapper raises instead of being reported.
std::optional<std::int64_t> evacuated_from(const Tracer& tracer, nb::handle tensor) {
  if (const auto user_index = tracer.evacuated_from(tensor)) return user_index;
  const Functorch functorch;
  for (nb::object inner = nb::borrow(tensor); functorch.is_wrapper(inner);) {
    inner = functorch.unwrapped(inner);
    if (tracer.evacuated_from(inner)) refuse_hidden_tensor();
  }
  return std::nullopt;
}

}  // namespace

bool restore_inputs(const Controller& state, nb::handle inputs) {
  return restore_inputs(state, state.tracer(), inputs);
}

bool restore_inputs(const Controller& state, const Tracer& tracer, nb::handle inputs) {
  if (!tracer.has_evacuated()) return false;

  const nb::object tensor_type = Tensor::python_type();
  std::set<std::int64_t> user_indexes;
  for (const nb::object& leaf : leaves_of(inputs)) {
    if (!has_type(leaf, tensor_type)) continue;
    // Inputs evacuated from 0, 0 and 1 give the set {0, 1}, hence two restores. The optional is
    // tested for presence, so index 0 counts.
    if (const auto user_index = evacuated_from(tracer, leaf)) user_indexes.insert(*user_index);
  }
  if (user_indexes.empty()) return false;
  with(state.transfer_lock(), [&] {
    for (const std::int64_t user_index : user_indexes) {
      // Another thread may have brought them back meanwhile.
      if (!tracer.evacuated().contains(user_index)) continue;
      const Device gpu = state.device_for(user_index);
      logger().debug("restore tensors evacuated from {} to {}", user_index, gpu);
      tracer.restore(user_index, gpu);
      logger().debug("restore done");
    }
  });
  // True even if another thread did the restoring, so that the call still counts as CUDA use.
  return true;
}

bool restore_arguments(const Controller& state, TorchCall& call) {
  return restore_arguments(state, state.tracer(), call);
}

bool restore_arguments(const Controller& state, const Tracer& tracer, TorchCall& call) {
  if (!tracer.has_evacuated()) return false;
  return restore_inputs(state, tracer, nb::make_tuple(call.args(), call.kwargs()));
}

bool map_device_argument(TorchCall& call, std::size_t position) {
  if (position >= call.args().size()) return false;
  // A number counts as a device here, so the caller must first rule out sizes and dimensions, as
  // map_positional_devices does.
  const std::optional<Device> gpu = gpu_for(call.arg(position), /*allow_int=*/true);
  if (gpu) call.set_arg(position, *gpu);
  return gpu.has_value();
}

bool map_device_keyword(TorchCall& call) {
  const nb::object name = call.device_keyword();
  if (name.is_none()) return false;
  const std::optional<Device> gpu = gpu_for(name, /*allow_int=*/true);
  if (gpu) call.set_device_keyword(*gpu);
  return gpu.has_value();
}

bool trace_result(const Controller& state, nb::handle result, nb::handle tensor_type) {
  return trace_result(state, std::nullopt, result, tensor_type);
}

bool trace_result(const Controller& state, const std::optional<Tracer>& tracer, nb::handle result,
                  nb::handle tensor_type) {
  // Settled by the first CUDA tensor and reused for the rest. While it is invalid, no CUDA tensor
  // has been seen.
  Device shown;
  std::optional<TensorDevices> traced;
  const auto trace = [&](const Tensor& tensor) {
    if (!is_cuda(tensor)) return;
    if (!shown.is_valid()) {
      const nb::object device = device_of(tensor);
      // With GPU 3 held for the program's cuda:0, user_devices maps 3 to cuda:0, so a result on
      // cuda:3 is traced as cuda:0. A GPU without an entry keeps its real device.
      shown = Device(lookup(state.user_devices(), index_of(device)));
      if (!shown.is_valid()) shown = Device(device);
      traced = (tracer ? *tracer : state.tracer()).tensors();
    }
    traced->put(tensor, shown);
  };

  if (has_type(result, tensor_type)) {
    trace(Tensor(result));
  } else {
    for (const nb::object& leaf : leaves_of(result)) {
      if (has_type(leaf, tensor_type)) trace(Tensor(leaf));
    }
  }
  return shown.is_valid();
}

nb::object torch_function(nb::handle self, nb::handle function, nb::handle types, nb::handle args,
                          nb::handle kwargs) {
  // Must last for the whole call: a release is put off while another thread is in a run, so inputs
  // brought back below stay on the GPU until the call has read them.
  const HookRun run;
  TorchCall call(function, args, kwargs);
  const nb::object handler = lookup(HookClass(self.type()).handlers(), function);
  if (handler.is_valid()) return handler(function, types, args, call.kwargs());

  const Controller state = controller();
  const nb::handle tensor_type = tensor_class();
  const Tracer tracer = state.tracer();
  bool uses_cuda = restore_arguments(state, tracer, call);
  // Comes after the restore, so that is_cuda sees the tensors where they now lie.
  uses_cuda |= map_positional_devices(call, tensor_type);
  uses_cuda |= map_device_keyword(call);

  nb::object result = call.run();
  // Stamped as the call ends, however long it ran.
  uses_cuda |= trace_result(state, tracer, result, tensor_type);
  if (uses_cuda) {
    state.note_cuda_use();
  } else {
    // Retries a release that was put off, now that the result is traced and if no other run is
    // under way. A call that used CUDA skips this, as it has just restarted the idle time.
    HookRun::if_the_only_one([&] { state.run_pending_check(); });
  }
  return result;
}

}  // namespace morvane::automatic
