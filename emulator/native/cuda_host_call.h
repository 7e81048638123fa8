// Runs an operation on CUDA tensors by giving its CPU kernel CPU tensors on the same memory.
//
// PyTorch's own CPU fallback works on copies. That loses views, overlaps, and the writes that a
// schema does not declare, such as those to batch norm's running statistics.
#pragma once

#include <ATen/core/stack.h>

namespace c10 {
class OperatorHandle;
}

namespace emulator {

// Refuses arguments on several devices, with the exceptions that CUDA kernels make.
void run_on_host(const c10::OperatorHandle& op, torch::jit::Stack* stack);

// The same for an operation that cuBLAS would run, which keeps a workspace on the device.
void run_blas_on_host(const c10::OperatorHandle& op, torch::jit::Stack* stack);

// The one operation that crosses devices.
at::Tensor& copy_on_host(at::Tensor& to, const at::Tensor& from, bool non_blocking);

}  // namespace emulator
