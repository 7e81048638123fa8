#include "gpu_assigner/schedulers/affinity_placement.h"

namespace gpu_assigner {
namespace {

using namespace interop;

// Without a recorded peak, a job needs at least the most that it keeps resident anywhere.
Bytes memory_need(const Ostrel& self, const AllocateRequest& request) {
  if (const Bytes peak = request.peak_memory_usage().value_or(0); peak != 0) return peak;
  Bytes most = 0;
  for (const Device& gpu : self.whole_pool()) {
    most = std::max(most, request.resident_memory_of(gpu));
  }
  return most;
}

// Least resident memory first.
Devices free_gpus_with_room(const Ostrel& self, const AllocateRequest& request) {
  const Bytes need = memory_need(self, request);
  const Devices roomy = Devices::make();
  for (const Device& gpu : sorted_by(self.free_gpu_devices(), &Device::resident_memory)) {
    if (need - request.resident_memory_of(gpu) <= gpu.free_memory()) roomy.push_back(gpu);
  }
  return roomy;
}

}  // namespace

Devices place(const Ostrel& self, const AllocateRequest& request) {
  const Devices roomy = free_gpus_with_room(self, request);
  if (roomy.empty()) return Devices::make();

  Devices chosen = Devices::make();
  std::int64_t position = 0;
  for (const nb::object& node : request.nodes()) {
    const Devices gpus = self.on_node(node, roomy);
    const std::int64_t count = request.required_gpu_count_on(node);
    for (std::int64_t local_rank = 0; local_rank < count; ++local_rank) {
      // Numbered as if every node had as many processes as this one.
      const std::int64_t process = local_rank + position * count;
      if (!choose_for_process(self, request, process, gpus, chosen)) return Devices::make();
    }
    ++position;
  }
  for (const Device& gpu : chosen) self.free_gpu_devices().remove(gpu);
  return chosen;
}

bool admits(const Ostrel& self, const AllocateRequest& request, const Device& gpu,
            std::int64_t process, const Devices& denied) {
  const std::optional<bool> is_known = request.is_contained_in_history(process, gpu);
  if (denied.contains(gpu)) return false;
  if (is_known.value_or(true)) return true;
  // A move leaves resident memory on one more GPU, so only single-GPU jobs move, and only to a GPU
  // that has little of it.
  return request.required_gpu_count() == 1 &&
         static_cast<double>(gpu.resident_memory()) <
             static_cast<double>(gpu.total_memory()) * self.resident_memory_threshold();
}

bool choose_for_process(const Ostrel& self, const AllocateRequest& request, std::int64_t process,
                        const Devices& gpus, const Devices& chosen) {
  std::vector<Device> admitted;
  for (const Device& gpu : gpus) {
    if (self.is_allocatable(request, gpu, process, chosen)) admitted.push_back(gpu);
  }
  if (admitted.empty()) return false;
  chosen.push_back(admitted.front());
  return true;
}

}  // namespace gpu_assigner
