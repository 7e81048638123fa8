// The GPUs that this process sees, and their memory. It is host memory, charged to the ledger.
#pragma once

#include <c10/core/Allocator.h>

#include <chrono>
#include <mutex>

#include "ledger.h"

namespace emulator {

constexpr c10::DeviceIndex kMaxDevices = 16;

// One GPU as this process uses it. Thread-safe, and never destroyed: tensors may outlive a machine.
class Context {
 public:
  struct Bytes {
    std::int64_t allocated = 0;
    std::int64_t peak_allocated = 0;
    // As with PyTorch's caching allocator, freed memory stays reserved until empty_cache().
    std::int64_t reserved = 0;
    std::int64_t peak_reserved = 0;
  };

  Context(Ledger ledger, int gpu);

  // Makes the process's CUDA context on this GPU unless it has one. As on a GPU, it holds memory
  // until the process ends, and an exclusive GPU admits one process's context at a time. Throws as
  // CUDA fails.
  void use();
  // Makes a copy between the host and this GPU take as long as the machine's link would.
  void pace_copy(std::int64_t size);

  // Throws c10::OutOfMemoryError.
  void charge(std::int64_t size);
  void refund(std::int64_t size);
  void empty_cache();
  void reset_peaks();
  Bytes bytes();

  const Gpu& gpu() const { return gpu_; }
  std::int64_t free_bytes() const;
  bool is_busy() const;
  void note_kernel() { account_->note_kernel(); }

  // A forked child has its parent's contexts, and must leave the parent's account alone.
  bool is_inherited() const;

 private:
  const Ledger ledger_;
  const int index_;
  const Gpu gpu_;
  const MappedAccount account_;
  const int fork_depth_;
  const Settings settings_;
  std::atomic<bool> in_use_ = false;
  std::mutex mutex_;  // Guards the members below, and making the context. Never taken in an
                      // inherited context.
  Bytes bytes_;
  std::chrono::steady_clock::time_point link_free_;

  void make_context();
  bool is_taken() const;  // By another living process's context.
};

// The first call of either reads CUDA_VISIBLE_DEVICES for good. context() throws for a device that
// this process cannot use.
c10::DeviceIndex device_count();
Context& context(c10::DeviceIndex device);

// Of the calling thread.
c10::DeviceIndex& current_device();

// The device that `device` stands for: the current one if it has no index.
c10::Device resolve(std::optional<c10::Device> device);

// Allocates on the current device.
c10::Allocator* device_allocator();

// cuBLAS's workspace on the current device, an allocator block from the first matrix product there
// until clear_blas_workspaces().
void hold_blas_workspace();
void clear_blas_workspaces();

// Page-locked host memory, as CUDA would give it.
c10::Allocator* pinned_allocator();
bool is_pinned(const void* data);

}  // namespace emulator
