/*
 * Appends and removes requests on a policy's queue, and imports the framework names into its
 * module.
 */
#include "gpu_assigner/schedulers/policy.h"

namespace gpu_assigner {

bool enqueue(const Policy& self, const AllocateRequest& request) {
  self.requests().push_back(request);
  // Accepts every request, so a policy that refuses some must check first.
  return true;
}

void dequeue(const Policy& self, const AllocateRequest& request) {
  self.requests().remove(request);
}

void import_framework(const interop::Module& m) {
  m.import_from("gpu_assigner.config", {"Config"});
  m.import_from("gpu_assigner.pendrel", {"GPUDevice"});
  m.import_from("gpu_assigner.scheduler",
                {"GPUAllocateRequest", "GPUReleaseRequest", "Scheduler", "SchedulerClock"});
}

}  // namespace gpu_assigner
