// gpu_assigner.schedulers.backfill: first come, first served, with short jobs filling the gaps.

#include "gpu_assigner/schedulers/backfilling.h"

namespace gpu_assigner {
namespace {

using namespace interop;

struct Backfill : BackfillingPolicy {
  using BackfillingPolicy::BackfillingPolicy;

  EndTimes end_times() const { return get<EndTimes>("_gpu_device_times"); }
  void set_end_times(const EndTimes& times) const { set("_gpu_device_times", times); }
  Devices choose_for(const AllocateRequest& request) const {
    return call<Devices>("_available_gpu_devices_for_request", request);
  }
};

void create_fields(const Backfill& self) {
  self.set_free_gpu_devices(Deque<Device>::copy_of(self.all_gpu_devices()));
  self.create_queues();
  self.set_end_times(EndTimes::all_free(self.all_gpu_devices()));
}

void release(const Backfill& self, const ReleaseRequest& request) {
  self.take_back(request, self.end_times());
}

// On each of the request's nodes, the first free GPUs. None at all unless the whole request fits.
Devices choose(const Backfill& self, const AllocateRequest& request) {
  const Devices chosen = Devices::make();
  for (const nb::object& node : request.nodes()) {
    for (auto left = request.required_gpu_count_on(node); left > 0; --left) {
      const Devices offered = self.on_node(node, Devices::copy_of(self.free_gpu_devices()), chosen);
      if (offered.empty()) return Devices::make();
      chosen.push_back(offered.front());
    }
  }
  return chosen.size() < request.required_gpu_count() ? Devices::make() : chosen;
}

bool is_among(const Device& gpu, const Devices& gpus) {
  for (const Device& other : gpus) {
    if (other.is(gpu)) return true;
  }
  return false;
}

// The pool may hold a GPU twice, and no copy of a chosen one may stay to be granted again.
Devices take_for(const Backfill& self, const AllocateRequest& request) {
  Devices chosen = self.choose_for(request);
  if (chosen.empty()) return chosen;
  const Deque<Device> left = Deque<Device>::make();
  for (const Device& gpu : self.free_gpu_devices()) {
    if (!is_among(gpu, chosen)) left.push_back(gpu);
  }
  self.set_free_gpu_devices(left);
  return chosen;
}

void schedule(const Backfill& self) {
  const Policy::Queue waiting = self.requests();
  if (waiting.empty()) return;
  // Taking GPUs out keeps the pool sorted.
  const std::vector<Device> pool = sorted_by(self.free_gpu_devices(), &Device::index);
  self.set_free_gpu_devices(Deque<Device>::copy_of(to_python(pool)));

  while (!waiting.empty()) {
    const Devices gpus = take_for(self, waiting.front());
    if (gpus.empty() && waiting.front().required_gpu_count() != 0) {
      if (self.is_worth_backfilling(self.end_times())) self.do_backfill();
      return;
    }
    self.serve_head(gpus, self.end_times());
  }
}

// When `count` GPUs will be back, or as many as have a known end. Empty if the GPUs run out first.
std::optional<double> expected_start(const EndTimes& end_times, std::int64_t count) {
  double start = 0;
  for (const Device& gpu : end_times.gpus_in_order()) {
    if (count == 0 || is_open(end_times.of(gpu))) return start;
    start = end_times.of(gpu);
    --count;
  }
  return count == 0 ? std::optional(start) : std::nullopt;
}

void backfill(const Backfill& self) {
  const auto start = expected_start(self.end_times(), self.requests().front().required_gpu_count());
  if (!start) return;
  self.serve_candidates_ending_by(
      *start, [&](const AllocateRequest& candidate) { return take_for(self, candidate); });
}

}  // namespace

INTEROP_MODULE(backfill, m) {
  m.import_from("collections", {"deque"});
  m.import_from("typing", {"Deque", "Dict"});
  m.import_from("sys", {"maxsize"});
  import_framework(m);

  policy_class("BackfillScheduler", create_fields, &Backfill::enqueue, &Backfill::dequeue, release,
               schedule)
      .annotate("_free_gpu_devices", "Deque[GPUDevice]")
      .annotate("_requests", "Deque[GPUAllocateRequest]")
      .annotate("_backfill_requests", "list[GPUAllocateRequest]")
      .annotate("_gpu_device_times", "Dict[GPUDevice, int]")
      .def("_available_gpu_devices_for_request", choose, arg("request", "GPUAllocateRequest"),
           returns("list[GPUDevice]"),
           doc("Return available gpu devices for the request from the free gpu list"))
      .def("do_backfill", backfill, returns("None"),
           doc("Allocate GPU devices according to the Backfill queue."))
      .create();
}

}  // namespace gpu_assigner
