// Registers a CUDA kernel for every operation.

#include <ATen/EmptyTensor.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/ops/_reshape_alias_native.h>
#include <ATen/ops/as_strided_native.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/view_native.h>
#include <c10/core/DeviceGuard.h>
#include <torch/library.h>

#include <set>

#include "cuda_batch_norm.h"
#include "cuda_host_call.h"
#include "cuda_memory.h"

namespace emulator {
namespace {

using at::Tensor;
using c10::DispatchKey;
using std::optional;

constexpr c10::DispatchKeySet kCudaKeys(DispatchKey::CUDA);

Tensor empty(c10::IntArrayRef size, optional<c10::ScalarType> dtype, optional<c10::Layout>,
             optional<c10::Device> device, optional<bool> /*pinned*/,
             optional<c10::MemoryFormat> format) {
  c10::DeviceGuard on_device(resolve(device));
  return at::detail::empty_generic(size, device_allocator(), kCudaKeys,
                                   c10::dtype_or_default(dtype), format);
}

Tensor empty_strided(c10::IntArrayRef size, c10::IntArrayRef stride,
                     optional<c10::ScalarType> dtype, optional<c10::Layout>,
                     optional<c10::Device> device, optional<bool> /*pinned*/) {
  c10::DeviceGuard on_device(resolve(device));
  return at::detail::empty_strided_generic(size, stride, device_allocator(), kCudaKeys,
                                           c10::dtype_or_default(dtype));
}

// This operation takes no generator, so its CPU kernel would draw from the CPU's.
std::tuple<Tensor, Tensor> dropout(const Tensor& input, double p, optional<bool> train) {
  Tensor mask = at::empty_like(input, input.options().dtype(c10::kBool));
  if (!train.value_or(true)) return {input.clone(), mask.fill_(true)};
  mask.bernoulli_(1 - p);
  return {input.mul(mask).mul_(p == 1 ? 0 : 1 / (1 - p)), mask};
}

void record_stream(Tensor&, c10::Stream) {}

torch::CppFunction host_kernel() {
  return torch::CppFunction::makeFromBoxedFunction<&run_on_host>();
}

torch::CppFunction blas_kernel() {
  return torch::CppFunction::makeFromBoxedFunction<&run_blas_on_host>();
}

// The operations that PyTorch hands to cuBLAS, with their in-place and out= forms.
constexpr const char* kBlasOperations[] = {
    "mm", "addmm", "_addmm_activation", "bmm", "baddbmm", "addbmm", "mv", "addmv", "dot", "vdot"};

// The first kernel given for an operation holds. The registrations last as long as the process.
class Kernels {
 public:
  void add(const std::string& name, auto&& kernel) {
    if (!names_.insert(name).second) return;
    library(name.substr(0, name.find(':')))
        .impl(name.c_str(), std::forward<decltype(kernel)>(kernel));
  }

  torch::Library& library(const std::string& space) {
    torch::Library*& library = libraries_[space];
    if (library == nullptr) {
      library = new torch::Library(torch::Library::IMPL, space, DispatchKey::CUDA, __FILE__, 0);
    }
    return *library;
  }

 private:
  std::set<std::string> names_;
  std::map<std::string, torch::Library*> libraries_;
};

struct IgnoreWarnings : c10::WarningHandler {
  void process(const c10::Warning&) override {}
};

[[gnu::constructor]] void install() {
  Kernels kernels;
  kernels.add("aten::empty.memory_format", TORCH_FN(empty));
  kernels.add("aten::empty_strided", TORCH_FN(empty_strided));
  kernels.add("aten::copy_", TORCH_FN(copy_on_host));
  kernels.add("aten::native_dropout", TORCH_FN(dropout));
  kernels.add("aten::record_stream", TORCH_FN(record_stream));

  // Views should cost what they cost on a real GPU: benchmarks use them as a baseline.
  kernels.add("aten::as_strided", TORCH_FN(at::native::as_strided_tensorimpl));
  kernels.add("aten::view", TORCH_FN(at::native::view));
  kernels.add("aten::_reshape_alias", TORCH_FN(at::native::_reshape_alias));

  for (std::string name : kBlasOperations) {
    for (auto [suffix, overload] : {std::pair("", ""), {"_", ""}, {"", "out"}}) {
      c10::OperatorName op("aten::" + name + suffix, overload);
      if (c10::Dispatcher::singleton().findOp(op)) kernels.add(c10::toString(op), blas_kernel());
    }
  }

  // These choose an algorithm by device, and would round differently from the CPU.
  kernels.add("aten::convolution", host_kernel());
  kernels.add("aten::convolution_backward", host_kernel());

  // PyTorch has these for CUDA alone.
  add_batch_norm_kernels(
      [&](const char* name, torch::CppFunction kernel) { kernels.add(name, std::move(kernel)); });

  // The fallback alone would lose to the generic kernels that many operations have, and to the
  // CUDA kernels of the collectives, which a CPU build cannot complete. Replacing those warns.
  IgnoreWarnings ignore;
  c10::WarningUtils::WarningHandlerGuard quietly(&ignore);
  c10::Dispatcher& dispatcher = c10::Dispatcher::singleton();
  for (const c10::OperatorName& name : dispatcher.getAllOpNames()) {
    if (dispatcher.findOp(name)->hasKernelForDispatchKey(DispatchKey::CPU)) {
      kernels.add(c10::toString(name), host_kernel());
    }
  }
  kernels.library("_").fallback(host_kernel());
}

}  // namespace
}  // namespace emulator
