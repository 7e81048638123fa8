// What all policies have in common: a queue, a pool of free GPUs and one interface.
//
// A policy catches nothing and rolls nothing back. A request has left the queue, and its GPUs the
// pool, before it is completed.
#pragma once

#include "gpu_assigner/scheduler.h"

namespace gpu_assigner {

// What a policy's own methods see of it.
struct Policy : Scheduler {
  using Scheduler::Scheduler;
  using Queue = interop::Deque<AllocateRequest>;

  // Oldest first.
  Queue requests() const { return get<Queue>("_requests"); }
  Devices free_gpu_devices() const { return get<Devices>("_free_gpu_devices"); }
  void set_free_gpu_devices(const Devices& gpus) const { set("_free_gpu_devices", gpus); }
  void create_queue() const { set("_requests", Queue::make()); }

  nb::object now() const { return get("_clock").attr("time"); }

  template <class... Excluded>
  Devices on_node(nb::handle node, const Devices& gpus, const Excluded&... excluded) const {
    return call<Devices>("filter_gpu_devices_by_node", node, gpus, excluded...);
  }
};

// The plain queue operations.
bool enqueue(const Policy& self, const AllocateRequest& request);
void dequeue(const Policy& self, const AllocateRequest& request);

// Binds the names that a policy's annotations use.
void import_framework(const interop::Module& m);

// The bodies of a policy's constructor and of its four operations. `Self` is its view.
template <class Self>
struct Operations {
  // Runs after the base constructor.
  void (*create_fields)(const Self&);
  bool (*queue)(const Policy&, const AllocateRequest&);
  void (*cancel)(const Policy&, const AllocateRequest&);
  void (*release)(const Self&, const ReleaseRequest&);
  void (*schedule)(const Self&);
};

// Starts the declaration of a policy's class.
template <class Self>
interop::Class policy_class(const char* name, const Operations<Self>& operations) {
  using namespace interop;
  const auto init = [name, create_fields = operations.create_fields](
                        const Self& self, nb::handle config, nb::handle gpus, nb::handle clock) {
    super(name, self).attr("__init__")(config, gpus, clock);
    create_fields(self);
  };
  const Parameter allocation = arg("request", "GPUAllocateRequest");

  Class policy(name, {global("Scheduler")});
  policy
      .def("__init__", init, arg("config", "Config"), arg("all_gpu_devices", "list[GPUDevice]"),
           arg("clock", "SchedulerClock"), returns("None"), doc("Initialize this scheduler."))
      .def("handle_allocate_request", operations.queue, allocation, returns("bool"),
           doc("Push the request to the FIFO queue."))
      .def("cancel_allocate_request", operations.cancel, allocation, returns("None"),
           doc("Cancel the request."))
      .def("handle_release_request", operations.release, arg("request", "GPUReleaseRequest"),
           returns("None"), doc("Release GPU devices."))
      .def("do_schedule", operations.schedule, returns("None"),
           doc("Allocate GPU devices according to the FIFO queue."));
  return policy;
}

}  // namespace gpu_assigner
