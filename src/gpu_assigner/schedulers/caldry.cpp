// gpu_assigner.schedulers.caldry: single-GPU jobs, which share a GPU while their peaks fit on it.

#include "gpu_assigner/schedulers/policy.h"

namespace gpu_assigner {
namespace {

using namespace interop;

struct Caldry : Policy {
  using Policy::Policy;

  Logger logger() const { return get<Logger>("_logger"); }
  // Taken by jobs that allow sharing. A GPU that one job has to itself is in no list.
  Devices shared_gpu_devices() const { return get<Devices>("_sharing_gpu_devices"); }
  void create_shared_list() const { set("_sharing_gpu_devices", nb::list()); }
  Devices try_allocate(const AllocateRequest& request) const {
    return call<Devices>("try_allocate_gpu_device", request);
  }
};

void create_fields(const Caldry& self) {
  self.set_free_gpu_devices(Deque<Device>::copy_of(self.all_gpu_devices()));
  self.create_shared_list();
  self.create_queue();
}

bool enqueue_if_supported(const Caldry& self, const AllocateRequest& request) {
  if (request.required_gpu_count() != 1) {
    self.logger().warning("{!s}: two or more GPU devices are currently not supported.", request);
    return false;
  }
  if (request.allow_sharing() && !request.peak_memory_usage()) {
    self.logger().warning("{!s}: sharing a GPU device needs a peak memory usage.", request);
    return false;
  }
  return enqueue(self, request);
}

void release(const Caldry& self, const ReleaseRequest& request) {
  const Devices shared = self.shared_gpu_devices();
  for (const Device& gpu : request.allocated_gpu_devices()) {
    // The count includes the releasing job until its request is completed.
    if (gpu.job_count() != 1) continue;
    if (shared.contains(gpu)) shared.remove(gpu);
    self.free_gpu_devices().push_back(gpu);
  }
  request.complete(self.now());
}

// What the job keeps on a GPU, its context say, lies within its peak, and is already taken from
// the GPU's free memory.
std::optional<Device> first_with_room(const Devices& gpus, const AllocateRequest& request) {
  const std::optional<Bytes> peak = request.peak_memory_usage();
  if (!peak) return std::nullopt;
  for (const Device& gpu : gpus) {
    const Bytes need = *peak - std::min(request.resident_memory_of(gpu), *peak);
    if (need <= std::min(gpu.actual_free_memory(), gpu.free_memory())) return gpu;
  }
  return std::nullopt;
}

// A free GPU if one has room, or else the shared one with the fewest jobs.
std::optional<Device> take_share(const Caldry& self, const AllocateRequest& request) {
  const Devices shared = self.shared_gpu_devices();
  if (std::optional<Device> gpu = first_with_room(self.free_gpu_devices(), request)) {
    shared.push_back(*gpu);
    self.free_gpu_devices().remove(*gpu);
    return gpu;
  }
  const nb::object by_load = to_python(sorted_by(shared, &Device::job_count));
  shared.clear();
  shared.extend(by_load);
  return first_with_room(shared, request);
}

std::vector<Device> place(const Caldry& self, const AllocateRequest& request) {
  if (request.allow_sharing()) {
    if (const std::optional<Device> gpu = take_share(self, request)) return {*gpu};
  } else if (const Deque<Device> pool(self.free_gpu_devices()); !pool.empty()) {
    return {pool.pop_front()};
  }
  return {};
}

void schedule(const Caldry& self) {
  for (const Device& gpu : self.free_gpu_devices()) gpu.update_actual_free_memory();

  const Policy::Queue waiting = self.requests();
  while (!waiting.empty()) {
    const Devices gpus = self.try_allocate(waiting.front());
    if (gpus.empty()) return;
    waiting.pop_front().complete(gpus, self.now());
  }
}

}  // namespace

INTEROP_MODULE(caldry, m) {
  m.import_from("collections", {"deque"});
  m.import_from("typing", {"Deque"});
  import_framework(m);

  policy_class("CaldryScheduler", create_fields, enqueue_if_supported, dequeue, release, schedule)
      .annotate("_free_gpu_devices", "Deque[GPUDevice]")
      .annotate("_sharing_gpu_devices", "list[GPUDevice]")
      .annotate("_requests", "Deque[GPUAllocateRequest]")
      .def("try_allocate_gpu_device", place, arg("request", "GPUAllocateRequest"),
           returns("list[GPUDevice]"), doc("Try to allocate a GPU device."))
      .create();
}

}  // namespace gpu_assigner
