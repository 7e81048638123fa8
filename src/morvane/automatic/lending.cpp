#include "morvane/automatic/lending.h"

#include <algorithm>

#include "morvane/automatic/device_entries.h"
#include "morvane/automatic/function_mode.h"

namespace morvane::automatic {
namespace {

using namespace interop;

// The allocator counts as on device from before it asks, and so would never ask again.
void close_failed_phase(const TorchAllocator& allocator) {
  if (!allocator.on_device()) return;
  const std::optional<std::int64_t> measured = allocator.last_memory_usage();
  // The failure may have come after the grant. If the server is gone, the first error says so.
  try_finally([&] { suppress(PyExc_Exception, [&] { allocator.end_phase(); }); },
              [&] {
                allocator.set_on_device(false);
                allocator.set_last_memory_usage(measured);
              });
}

Device begin_phase(const TorchAllocator& allocator) {
  const bool was_on_device = allocator.on_device();
  return try_except(
      [&] {
        allocator.begin_phase("device"_a = "cuda");
        return allocator.device();
      },
      PyExc_BaseException,
      [&](nb::handle) -> Device {
        if (!was_on_device) close_failed_phase(allocator);
        throw;
      });
}

void evacuate(const Controller& cls, std::optional<std::int64_t> user_index, const Device& gpu) {
  logger().debug("Evacuate {} ...", gpu);
  const Tracer tracer = cls.tracer();
  // `Tensor.backward` is not the only way to a gradient.
  tracer.add_grads();
  tracer.add_view_bases(cls.user_devices());
  tracer.evacuate(user_index, gpu);
  logger().debug("Evacuate {} done", gpu);
}

void log_memory(const Device& gpu) {
  logger().debug("Memory usage of {}, alloc={}, reserved={} [MiB]", gpu,
                 cuda().bytes_allocated(gpu) >> 20, cuda().bytes_reserved(gpu) >> 20);
}

void release(const Controller& cls, const std::vector<Device>& gpus) {
  // Autocast keeps its casts of the weights, unseen, and would hand them out after the pause.
  Torch(torch()).clear_autocast_cache();
  for (const auto& [user_index, gpu] : cls.held_devices().items()) evacuate(cls, user_index, gpu);
  logger().debug("Release GPU...");
  cls.allocator().end_phase();
  // At once, so that no later error leaves a GPU in the maps that is not ours any more.
  cls.held_devices().clear();
  cls.user_devices().clear();
  std::ranges::for_each(gpus, log_memory);
  logger().debug("Release GPU done");
}

// Returns false if another thread is moving tensors or inside a torch call, so that the check is
// to be made again.
bool release_unless_busy(const Controller& cls) {
  const std::vector<Device> gpus = cls.held_devices().values().to_vector();
  for (const Device& gpu : gpus) {
    if (!cuda().has_finished_the_work(gpu)) return true;
  }
  const Lock lock = cls.transfer_lock();
  if (!lock.try_lock()) return false;
  return try_finally(
      [&] {
        if (!HookRun::close_gate(lock)) return false;
        try_finally([&] { release(cls, gpus); }, [] { HookRun::open_gate(); });
        return true;
      },
      [&] { lock.unlock(); });
}

}  // namespace

Device acquire_device(const Controller& cls) {
  if (!cls.is_owner()) {
    raise(PyExc_RuntimeError, "In the automatic mode a forked process cannot use CUDA");
  }
  logger().debug("Acquire GPU ...");
  Device gpu;
  with(cls.signal_lock(), [&] { gpu = begin_phase(cls.allocator()); });
  logger().debug("Acquired {}", gpu);
  return gpu;
}

// The allocator counts as on device from before it asks, so a GPU that another thread is acquiring
// shows only in the maps.
Device get_actual_device(const Controller& cls, std::int64_t user_index) {
  if (!cls.allocator().on_device() || !cls.held_devices().contains(user_index)) {
    // A run, so that no release can start before the maps name the GPU.
    const HookRun run;
    with(cls.transfer_lock(), [&] {
      if (cls.allocator().on_device()) return;
      const Device gpu = cls.acquire();
      cls.held_devices().put(user_index, gpu);
      cls.user_devices().put(gpu.index(), Device::named(format("cuda:{}", user_index)));
      adopt_gpu(cls, gpu);
    });
  }
  return cls.held_devices().at(user_index);
}

void release_device_if_timeout(const Controller& cls, double timeout) {
  bool is_put_off = false;
  if (cls.is_release_due(timeout)) {
    logger().debug("Elapsed time from last cuda use: {}", cls.idle_seconds());
    unhooked([&] { is_put_off = !release_unless_busy(cls); });
  }
  cls.set_pending_timeout(is_put_off ? timeout : 0);
}

}  // namespace morvane::automatic
