// gpu_assigner.schedulers.ostrel: placement by memory and history, with backfilling.

#include "gpu_assigner/schedulers/affinity_placement.h"

namespace gpu_assigner {
namespace {

using namespace interop;

void create_fields(const Ostrel& self) {
  self.set_free_gpu_devices(Devices::copy_of(self.all_gpu_devices()));
  self.create_queues();
  self.set_end_times(EndTimes::all_free(self.all_gpu_devices()));
}

void release(const Ostrel& self, const ReleaseRequest& request) {
  self.take_back(request, self.end_times());
}

void schedule(const Ostrel& self) {
  const Policy::Queue waiting = self.requests();
  // A full turn without a placement brings the queue back to its order, and ends the pass.
  std::int64_t rotations = 0;
  while (rotations < waiting.size()) {
    const AllocateRequest head = waiting.front();
    const std::int64_t free_count = self.free_gpu_devices().size();
    if (head.required_gpu_count() > free_count) return self.do_backfill();

    const Devices gpus = self.try_allocate(head);
    if (!gpus.empty() || head.required_gpu_count() == 0) {
      self.serve_head(gpus, self.end_times());
      rotations = 0;
    } else if (free_count == self.whole_pool().size()) {
      // No release is coming that could help the head, so the others get their turn.
      waiting.push_back(waiting.pop_front());
      ++rotations;
    } else {
      return self.do_backfill();
    }
  }
}

// When the head's processes will have the earliest GPUs that they may take, leaving out open ends.
// Empty if one of them may take none.
std::optional<double> expected_start(const Ostrel& self, const AllocateRequest& head) {
  const EndTimes end_times = self.end_times();
  const Devices gpus(to_python(end_times.gpus_in_order()));
  const Devices plan = Devices::make();
  for (std::int64_t process = 0; process < head.required_gpu_count(); ++process) {
    if (!choose_for_process(self, head, process, gpus, plan)) return std::nullopt;
  }
  double start = 0;
  for (const Device& gpu : plan) {
    if (!is_open(end_times.of(gpu))) start = std::max(start, end_times.of(gpu));
  }
  return start;
}

void backfill(const Ostrel& self) {
  const AllocateRequest head = self.requests().front();
  if (!self.is_worth_backfilling(self.end_times())) return;
  const auto start = expected_start(self, head);
  if (!start) return;
  self.serve_candidates_ending_by(*start, [&](const AllocateRequest& candidate) {
    const bool may_fit = candidate.required_gpu_count() <= self.free_gpu_devices().size();
    return may_fit ? self.try_allocate(candidate) : Devices::make();
  });
}

}  // namespace

INTEROP_MODULE(ostrel, m) {
  m.import_from("collections", {"deque"});
  m.import_from("sys", {"maxsize"});
  import_framework(m);

  const Parameter request = arg("request", "GPUAllocateRequest");
  policy_class("OstrelScheduler", create_fields, &Ostrel::enqueue, &Ostrel::dequeue, release,
               schedule)
      .annotate("_free_gpu_devices", "list[GPUDevice]")
      .annotate("_requests", "deque[GPUAllocateRequest]")
      .annotate("_backfill_requests", "list[GPUAllocateRequest]")
      .annotate("_gpu_device_estimated_end_times", "dict[GPUDevice, int]")
      .def("do_backfill", backfill, returns("None"),
           doc("Allocate GPU devices according to the Backfill queue."))
      .def("try_allocate_gpu_devices", place, request, returns("list[GPUDevice]"),
           doc("Allocate GPU devices according to the affinity policy."))
      .def("is_allocatable_gpu_device", admits, request, arg("gpu_device", "GPUDevice"),
           arg("index", "int") = 0, arg("denied_gpu_devices", "list[GPUDevice]") = nb::list(),
           returns("bool"), doc("Check if a given GPU device is available for allocation."))
      .create();
}

}  // namespace gpu_assigner
