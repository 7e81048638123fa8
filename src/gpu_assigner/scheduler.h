// The views through which drivers and policies use the classes of `gpu_assigner.scheduler`.
//
// A driver builds `GPUAllocateRequest(job_uuid, required_gpu_count, on_complete=callback)`, queues
// it and calls `do_schedule`; the callback gets the request once it has its GPUs. To give them
// back it hands in `GPUReleaseRequest(that request)`. It makes one call at a time.
#pragma once

#include "gpu_assigner/devices/device.h"

namespace gpu_assigner {

using Devices = interop::List<Device>;

// A `SchedulerClock`.
struct Clock : interop::View {
  using View::View;
  nb::object time() const { return get("time"); }
};

struct AllocateRequest : interop::View {
  using View::View;

  std::string job_uuid() const { return get<std::string>("job_uuid"); }
  std::int64_t required_gpu_count() const { return get<std::int64_t>("required_gpu_count"); }
  interop::Iterable<> nodes() const { return get<interop::Iterable<>>("nodes_requiring_gpus"); }
  std::int64_t required_gpu_count_on(nb::handle node) const {
    return call<std::int64_t>("required_gpu_count_on_node", node);
  }

  // 0 if the request declares none.
  double execution_time() const { return get<std::optional<double>>("execution_time").value_or(0); }
  // Keeps whole numbers whole, as the clock gave them.
  nb::object expected_end_time() const {
    return get("execution_time") + get("last_gpu_allocated_time");
  }

  std::optional<Bytes> peak_memory_usage() const {
    return get<std::optional<Bytes>>("peak_memory_usage");
  }
  bool allow_sharing() const { return get<bool>("allow_sharing"); }
  Bytes resident_memory_of(const Device& gpu) const {
    return call<std::optional<Bytes>>("resident_memory_of", gpu).value_or(0);
  }
  // Empty if the job has no history.
  std::optional<bool> is_contained_in_history(std::int64_t process, const Device& gpu) const {
    return call<std::optional<bool>>("is_contained_in_history", process, gpu);
  }

  void complete(const Devices& gpus, nb::handle time) const { call("complete", gpus, time); }
  // These two are set by `complete`.
  Devices allocated_gpu_devices() const { return get<Devices>("allocated_gpu_devices"); }
  double last_gpu_allocated_time() const { return get<double>("last_gpu_allocated_time"); }
};

struct ReleaseRequest : interop::View {
  using View::View;

  interop::Iterable<Device> allocated_gpu_devices() const {
    return get<interop::Iterable<Device>>("allocated_gpu_devices");
  }
  void complete(nb::handle time) const { call("complete", time); }
  // Set by `complete`.
  double released_time() const { return get<double>("released_time"); }
};

// Any policy, as its driver sees it.
struct Scheduler : interop::View {
  using View::View;

  Devices all_gpu_devices() const { return get<Devices>("all_gpu_devices"); }
  // A driver with a time of its own, such as a simulation, lends the policy a clock for it.
  nb::object clock() const { return get("_clock"); }
  void set_clock(nb::handle clock) const { set("_clock", clock); }

  // False if the policy refuses the request.
  bool handle_allocate_request(const AllocateRequest& request) const {
    return call<bool>("handle_allocate_request", request);
  }
  void cancel_allocate_request(const AllocateRequest& request) const {
    call("cancel_allocate_request", request);
  }
  void handle_release_request(const ReleaseRequest& request) const {
    call("handle_release_request", request);
  }
  void do_schedule() const { call("do_schedule"); }

  // The bound methods, looked up once, for a driver that calls them in a loop. A method replaced
  // on the object later does not reach them.
  struct Operations {
    nb::object handle_allocate_request;
    nb::object handle_release_request;
    nb::object do_schedule;
  };
  Operations operations() const {
    return {get("handle_allocate_request"), get("handle_release_request"), get("do_schedule")};
  }
};

}  // namespace gpu_assigner
