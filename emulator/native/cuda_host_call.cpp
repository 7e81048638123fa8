/*
 * Runs operators on CUDA tensors by swapping each one on the stack for a CPU twin over the same
 * memory, calling the CPU kernel, and swapping the results back. run() checks the devices, makes
 * the GPU's context ready, and leaves the bookkeeping to a Twins object that lives for that one
 * call. Twins pairs tensors and storages, so arguments that alias each other still do so in the
 * kernel, and results that alias an argument come back as views of it. Most writes need no copying
 * back; only memory that the kernel allocated is uploaded.
 */
#include "cuda_host_call.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/ops/copy_native.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/DeviceGuard.h>

#include <cstring>

#include "cuda_memory.h"
#include "cuda_runtime.h"

namespace emulator {
namespace {

using at::Tensor;
using c10::Device;
using c10::DispatchKey;
using c10::IValue;
using c10::Storage;

// Applies `convert` to a value, or to the values in a list, however deep.
IValue map_leaves(const IValue& value, const auto& convert) {
  // A list of integers holds nothing to convert, so it goes to `convert` whole instead of being
  // rebuilt item by item. Other lists are rebuilt with their element type, and the original list
  // is left as it was.
  if (!value.isList() || value.isIntList()) return convert(value);
  c10::impl::GenericList converted(value.toList().elementType());
  for (const IValue& item : value.toListRef()) converted.push_back(map_leaves(item, convert));
  return converted;
}

std::optional<Device> device_of(const IValue& value) {
  if (value.isTensor() && value.toTensor().defined()) return value.toTensor().device();
  if (value.isStorage()) return value.toStorage().device();
  // The check for CUDA comes before resolve(), which would turn a CPU device without an index into
  // the current CUDA device. A CPU device argument therefore counts as having no device.
  if (value.isDevice() && value.toDevice().is_cuda()) return resolve(value.toDevice());
  return std::nullopt;
}

void visit_leaves(const IValue& value, const auto& visit) {
  if (!value.isList()) return visit(value);
  for (const IValue& item : value.toListRef()) visit_leaves(item, visit);
}

Device first_cuda_device(c10::ArrayRef<IValue> arguments) {
  std::optional<Device> first;
  for (const IValue& argument : arguments) {
    visit_leaves(argument, [&](const IValue& leaf) {
      std::optional<Device> device = device_of(leaf);
      if (!first && device && device->is_cuda()) first = device;
    });
  }
  // With no CUDA argument at all, `first` is empty and this gives the thread's current device.
  return resolve(first);
}

// CUDA kernels read scalars, and the indices in `tensor[indices]`, from the CPU too.
bool may_be_on_cpu(const c10::Argument& parameter, const IValue& leaf) {
  // An argument with alias information is one that the operator writes to or returns a view of, so
  // it must be on the GPU itself. For the rest, a CPU scalar in `x + s` passes, while a CPU vector
  // in `x + v` does not.
  if (parameter.alias_info() != nullptr || !leaf.isTensor()) return false;
  bool is_index_list =
      parameter.name() == "indices" && parameter.type()->kind() == c10::TypeKind::ListType;
  return is_index_list || leaf.toTensor().dim() == 0;
}

void check_same_device(const c10::FunctionSchema& schema, c10::ArrayRef<IValue> arguments) {
  Device expected = first_cuda_device(arguments);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const c10::Argument& parameter = schema.arguments()[i];
    visit_leaves(arguments[i], [&](const IValue& leaf) {
      // Leaves without a device, such as numbers and undefined tensors, take the expected one and
      // so pass.
      Device device = device_of(leaf).value_or(expected);
      TORCH_CHECK(device == expected || (device.is_cpu() && may_be_on_cpu(parameter, leaf)),
                  "Expected all tensors to be on the same device, but found at least two devices, ",
                  expected, " and ", device, "! (argument ", parameter.name(), " of ",
                  schema.name(), ")");
    });
  }
}

bool takes_generator(const c10::Argument& parameter) {
  const auto* optional = parameter.type()->castRaw<c10::OptionalType>();
  // Matches only a parameter declared as an optional generator. castRaw() gives null for types
  // that are not optional.
  return optional != nullptr && optional->getElementType()->kind() == c10::TypeKind::GeneratorType;
}

void copy_layout(const Tensor& from, const Tensor& to) {
  to.unsafeGetTensorImpl()->set_sizes_and_strides(from.sizes(), from.strides(),
                                                  from.storage_offset());
}

bool same_layout(const Tensor& a, const Tensor& b) {
  return a.sizes() == b.sizes() && a.strides() == b.strides() &&
         a.storage_offset() == b.storage_offset();
}

Tensor shaped_like(const Tensor& model, Tensor tensor) {
  copy_layout(model, tensor);
  // Conjugation and negation are pending flags on the tensor and are not yet applied to its
  // memory. Without them, a twin over the same memory would read as different values.
  tensor._set_conj(model.is_conj());
  tensor._set_neg(model.is_neg());
  return tensor;
}

Tensor tensor_like(const Tensor& model, Storage storage, DispatchKey backend) {
  return shaped_like(model, at::detail::make_tensor<c10::TensorImpl>(
                                std::move(storage), c10::DispatchKeySet(backend), model.dtype()));
}

// A view is an inference tensor if its base is one, whatever the current mode.
Tensor view_like(const Tensor& model, const Tensor& base) {
  return shaped_like(
      model, at::detail::make_tensor<c10::TensorImpl>(
                 c10::TensorImpl::VIEW, Storage(base.storage()), base.key_set(), model.dtype()));
}

c10::DataPtr upload(const Storage& host) {
  // The allocator charges the thread's current device, so the caller must have made the right one
  // current. run() does this with its DeviceGuard.
  c10::DataPtr data = device_allocator()->allocate(host.nbytes());
  if (host.data() != nullptr && host.nbytes() > 0) {
    std::memcpy(data.get(), host.data(), host.nbytes());
  } else if (host.nbytes() > 0) {
    std::memset(data.get(), 0, host.nbytes());  // Autograd's zero tensors have no memory.
  }
  return data;
}

// The CPU twins of one call's CUDA tensors and storages.
class Twins {
 public:
  IValue to_host(const IValue& value) {
    std::optional<Device> device = device_of(value);
    if (!device || !device->is_cuda()) return value;
    if (value.isTensor()) return host_tensor(value.toTensor());
    if (value.isStorage()) return host_storage(value.toStorage());
    return Device(c10::kCPU);
  }

  // Repeats on the CUDA arguments whatever resizing or rebinding the kernel did to their twins.
  void write_back() {
    // A twin starts out on its storage's own memory, so differing pointers mean that the kernel
    // reallocated it. This loop must precede the next one, which can add pairs whose two sides
    // already differ and would be uploaded a second time here.
    for (auto& [cuda, host] : storages_) {
      if (host.data() == cuda.data()) continue;
      cuda.set_data_ptr_noswap(upload(host));
      cuda.set_nbytes(host.nbytes());
    }
    for (auto& [cuda, host] : tensors_) {
      Storage storage = cuda_storage(host.storage());
      // Differs when the kernel bound the twin to another storage. If that storage belongs to
      // another argument, cuda_storage() finds its partner and the two CUDA tensors share it too.
      if (!storage.is_alias_of(cuda.storage())) {
        cuda.unsafeGetTensorImpl()->set_storage_keep_dtype(std::move(storage));
      }
      if (!same_layout(host, cuda)) copy_layout(host, cuda);
    }
  }

  IValue to_cuda(const IValue& value) {
    if (!value.isTensor() || !value.toTensor().defined()) return value;
    const Tensor& result = value.toTensor();
    for (const auto& [cuda, host] : tensors_) {
      // In-place and out= operators return their argument, and the caller must get back that very
      // tensor, not a new one on the same memory.
      if (host.is_same(result)) return cuda;
    }
    // Comes before the storages are compared, since a sparse tensor has no storage to ask for.
    TORCH_CHECK_NOT_IMPLEMENTED(
        result.layout() == c10::kStrided && !result.is_quantized() && !result.is_nested(),
        "emulated GPUs hold only dense tensors");
    for (const auto& [cuda, host] : tensors_) {
      if (host.storage().is_alias_of(result.storage())) return view_like(result, cuda);
    }
    // The upload is remembered as a pair, so several results that share a storage share it on the
    // GPU as well.
    return tensor_like(result, cuda_storage(result.storage()), DispatchKey::CUDA);
  }

 private:
  template <typename T>
  struct Pair {
    T cuda;
    T host;
  };

  Tensor host_tensor(const Tensor& tensor) {
    for (const auto& [cuda, host] : tensors_) {
      // A tensor passed twice gets one twin, so that the kernel also sees the two arguments as the
      // same tensor.
      if (cuda.is_same(tensor)) return host;
    }
    Tensor host = tensor_like(tensor, host_storage(tensor.storage()), DispatchKey::CPU);
    if (tensor._is_zerotensor()) host._set_zero(true);
    tensors_.push_back({tensor, host});
    return host;
  }

  Storage host_storage(const Storage& storage) {
    for (const auto& [cuda, host] : storages_) {
      if (cuda.is_alias_of(storage)) return host;
    }
    // The twin keeps the memory alive, because a collective goes on after its call has returned.
    c10::DataPtr data(
        storage.mutable_data(), new Storage(storage),
        [](void* owner) { delete static_cast<Storage*>(owner); }, c10::kCPU);
    Storage host(Storage::use_byte_size_t(), storage.nbytes(), std::move(data),
                 c10::GetDefaultCPUAllocator(), storage.resizable());
    storages_.push_back({storage, host});
    return host;
  }

  Storage cuda_storage(const Storage& storage) {
    for (const auto& [cuda, host] : storages_) {
      if (host.is_alias_of(storage)) return cuda;
    }
    Storage cuda(Storage::use_byte_size_t(), storage.nbytes(), upload(storage), device_allocator(),
                 /*resizable=*/true);
    storages_.push_back({cuda, storage});
    return cuda;
  }

  std::vector<Pair<Tensor>> tensors_;
  std::vector<Pair<Storage>> storages_;
};

}  // namespace

namespace {

void run(const c10::OperatorHandle& op, torch::jit::Stack* stack, bool uses_blas) {
  // Runs before the context is made and before the stack is touched, so a refused call leaves both
  // alone.
  check_same_device(op.schema(), torch::jit::last(*stack, op.schema().arguments().size()));
  const std::vector<c10::Argument>& parameters = op.schema().arguments();
  std::size_t first = stack->size() - parameters.size();
  Device device = first_cuda_device(torch::jit::last(*stack, parameters.size()));
  // Everything uploaded during the call is charged to the current device, which this makes the
  // operator's own.
  c10::DeviceGuard on_device(device);
  Context& gpu = context(device.index());
  gpu.use();
  gpu.note_kernel();
  if (uses_blas) hold_blas_workspace();

  Twins twins;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    IValue& argument = (*stack)[first + i];
    if (takes_generator(parameters[i])) {
      // An absent generator goes through here too. Left absent, the CPU kernel would draw from the
      // CPU's default generator.
      argument = host_generator(argument.toOptional<at::Generator>(), device);
    } else {
      argument = map_leaves(argument, [&](const IValue& leaf) { return twins.to_host(leaf); });
    }
  }
  {
    // The CPU kernel may call further operators on the twins, and autocast could change the types
    // of their inputs.
    c10::impl::ExcludeDispatchKeyGuard no_autocast(c10::autocast_dispatch_keyset);
    op.redispatchBoxed(c10::DispatchKeySet(DispatchKey::CPU), stack);
  }
  // Must come before the results are converted, because to_cuda() makes views on the storages that
  // the CUDA arguments have after this.
  twins.write_back();
  // The kernel has popped its arguments and pushed its results, so the results begin where the
  // arguments did.
  for (std::size_t i = first; i < stack->size(); ++i) {
    (*stack)[i] = map_leaves((*stack)[i], [&](const IValue& leaf) { return twins.to_cuda(leaf); });
  }
}

}  // namespace

void run_on_host(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  run(op, stack, /*uses_blas=*/false);
}

void run_blas_on_host(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  run(op, stack, /*uses_blas=*/true);
}

Tensor& copy_on_host(Tensor& to, const Tensor& from, bool /*non_blocking*/) {
  for (const Tensor& tensor : {to, from}) {
    if (!tensor.is_cuda()) continue;
    Context& gpu = context(tensor.device().index());
    gpu.use();
    gpu.note_kernel();
  }
  // Only copies between host and GPU are paced, by the size of the source. Copies within a GPU or
  // between two are not.
  if (to.is_cuda() != from.is_cuda()) {
    context((to.is_cuda() ? to : from).device().index()).pace_copy(from.nbytes());
  }
  Twins twins;
  Tensor host = twins.to_host(to).toTensor();
  // Needs no write_back(): a copy neither resizes nor rebinds its target, so the bytes land
  // directly in the CUDA tensor's memory.
  at::native::copy_(host, twins.to_host(from).toTensor());
  return to;
}

}  // namespace emulator
