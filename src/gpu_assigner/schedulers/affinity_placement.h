// Where the affinity policy puts a job: on GPUs with room for it, preferring those that its
// processes know and those with little resident memory.
#pragma once

#include "gpu_assigner/schedulers/backfilling.h"

namespace gpu_assigner {

// The `Config` that the policy was given.
struct PolicyConfig : interop::View {
  using View::View;
  double resident_memory_threshold() const {
    return get<double>("resident_memory_manager_resident_memory_threshold");
  }
};

// What the methods of an `OstrelScheduler` see of it.
struct Ostrel : BackfillingPolicy {
  using BackfillingPolicy::BackfillingPolicy;

  Devices whole_pool() const { return get<Devices>("_all_gpu_devices"); }
  EndTimes end_times() const { return get<EndTimes>("_gpu_device_estimated_end_times"); }
  void set_end_times(const EndTimes& times) const { set("_gpu_device_estimated_end_times", times); }
  double resident_memory_threshold() const {
    return get<PolicyConfig>("_config").resident_memory_threshold();
  }

  Devices try_allocate(const AllocateRequest& request) const {
    return call<Devices>("try_allocate_gpu_devices", request);
  }
  bool is_allocatable(const AllocateRequest& request, const Device& gpu, std::int64_t process,
                      const Devices& denied) const {
    return call<bool>("is_allocatable_gpu_device", request, gpu, process, denied);
  }
};

// Takes one GPU for each process of the job out of the free list, or takes none.
Devices place(const Ostrel& self, const AllocateRequest& request);

// Whether that process of the job may take the GPU.
bool admits(const Ostrel& self, const AllocateRequest& request, const Device& gpu,
            std::int64_t process, const Devices& denied);

// Adds to `chosen` the first of `gpus` that the process may take. False if there is none.
bool choose_for_process(const Ostrel& self, const AllocateRequest& request, std::int64_t process,
                        const Devices& gpus, const Devices& chosen);

}  // namespace gpu_assigner
