// gpu_assigner.schedulers.simple: strictly first come, first served.

#include "gpu_assigner/schedulers/policy.h"

namespace gpu_assigner {
namespace {

using namespace interop;

void create_fields(const Policy& self) {
  self.set_free_gpu_devices(Deque<Device>::copy_of(self.all_gpu_devices()));
  self.create_queue();
}

void release(const Policy& self, const ReleaseRequest& request) {
  self.free_gpu_devices().extend(request.allocated_gpu_devices());
  request.complete(self.now());
}

// The oldest request that does not fit blocks the rest. The GPU released last goes first.
void schedule(const Policy& self) {
  const Policy::Queue waiting = self.requests();
  const Devices pool = self.free_gpu_devices();
  while (!waiting.empty()) {
    // Read once: each read goes through the interpreter.
    const std::int64_t count = waiting.front().required_gpu_count();
    if (count > pool.size()) return;
    const AllocateRequest request = waiting.pop_front();
    const Devices granted = Devices::make();
    for (auto left = count; left > 0; --left) granted.push_back(pool.pop_back());
    request.complete(granted, self.now());
  }
}

}  // namespace

INTEROP_MODULE(simple, m) {
  m.import_from("collections", {"deque"});
  m.import_from("typing", {"Deque"});
  import_framework(m);

  policy_class("SimpleScheduler", create_fields, enqueue, dequeue, release, schedule)
      .annotate("_free_gpu_devices", "Deque[GPUDevice]")
      .annotate("_requests", "Deque[GPUAllocateRequest]")
      .create();
}

}  // namespace gpu_assigner
