// What all policies have in common: a queue, a pool of free GPUs and one interface.
//
// A policy catches nothing and rolls nothing back. A request has left the queue, and its GPUs the
// pool, before it is completed.
#pragma once

#include <algorithm>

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

  nb::object now() const { return get<Clock>("_clock").time(); }

  template <class... Excluded>
  Devices on_node(nb::handle node, const Devices& gpus, const Excluded&... excluded) const {
    return call<Devices>("filter_gpu_devices_by_node", node, gpus, excluded...);
  }
};

// The items in ascending order of their keys. Equal ones keep their order.
template <class T, class Key>
std::vector<T> sorted_by(const interop::Iterable<T>& items, Key key) {
  // Each key is read once, since that calls the interpreter.
  using Entry = std::pair<std::invoke_result_t<Key, const T&>, T>;
  std::vector<Entry> entries;
  for (const T& item : items) entries.emplace_back(std::invoke(key, item), item);
  std::ranges::stable_sort(entries, {}, &Entry::first);

  std::vector<T> sorted;
  sorted.reserve(entries.size());
  for (Entry& entry : entries) sorted.push_back(std::move(entry.second));
  return sorted;
}

// The plain queue operations.
bool enqueue(const Policy& self, const AllocateRequest& request);
void dequeue(const Policy& self, const AllocateRequest& request);

// Binds the names that a policy's annotations use.
void import_framework(const interop::Module& m);

// Starts the declaration of a policy's class, given the bodies of its constructor and of its four
// operations. `create_fields` runs after the base constructor.
template <class Self, class Queue, class Cancel, class Release, class Schedule>
interop::Class policy_class(const char* name, void (*create_fields)(const Self&), Queue queue,
                            Cancel cancel, Release release, Schedule schedule) {
  using namespace interop;
  Class policy(name, {global("Scheduler")});
  const auto init = [handle = policy.handle(), create_fields](const Self& self, nb::handle config,
                                                              nb::handle gpus, nb::handle clock) {
    super(handle, self).attr("__init__")(config, gpus, clock);
    create_fields(self);
  };
  const Parameter allocation = arg("request", "GPUAllocateRequest");

  policy
      .def("__init__", init, arg("config", "Config"), arg("all_gpu_devices", "list[GPUDevice]"),
           arg("clock", "SchedulerClock"), returns("None"), doc("Initialize this scheduler."))
      .def("handle_allocate_request", queue, allocation, returns("bool"),
           doc("Push the request to the FIFO queue."))
      .def("cancel_allocate_request", cancel, allocation, returns("None"),
           doc("Cancel the request."))
      .def("handle_release_request", release, arg("request", "GPUReleaseRequest"), returns("None"),
           doc("Release GPU devices."))
      .def("do_schedule", schedule, returns("None"),
           doc("Allocate GPU devices according to the FIFO queue."));
  return policy;
}

}  // namespace gpu_assigner
