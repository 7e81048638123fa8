// The batch-norm kernels that SyncBatchNorm calls, which PyTorch has for CUDA alone.
#pragma once

#include <torch/library.h>

#include <functional>

namespace emulator {

using AddKernel = std::function<void(const char* name, torch::CppFunction kernel)>;

void add_batch_norm_kernels(const AddKernel& add);

}  // namespace emulator
