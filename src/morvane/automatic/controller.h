// The view of a controller class: `SorvikKiv`, or a subclass with state of its own.
#pragma once

#include <unistd.h>

#include "morvane/automatic/tracer.h"
#include "morvane/frameworks/torch_allocator.h"

namespace morvane::automatic {

struct Lock : interop::View {
  using View::View;

  static Lock make() { return Lock(interop::import("threading").attr("Lock")()); }
  void lock() const { call("acquire", "blocking"_a = true); }
  bool try_lock() const { return call<bool>("acquire", "blocking"_a = false); }
  void unlock() const { call("release"); }
};

struct Controller : interop::View {
  using View::View;

  // The state that every controller has. The module must have bound `FunctionHook`.
  void start_with(nb::handle allocator) const {
    set("kiv", allocator);
    set("final_call", nb::none());
    set("signal_handler_lock", Lock::make());
    set_pending_timeout(0);
    set("torch_function_filename", interop::global("__file__"));
    set("hook", interop::global("FunctionHook"));
    set("owner_pid", getpid());
  }

  TorchAllocator allocator() const { return get<TorchAllocator>("kiv"); }
  Tracer tracer() const { return get<Tracer>("tensor_tracer"); }
  Lock signal_lock() const { return get<Lock>("signal_handler_lock"); }
  nb::object hook() const { return get("hook"); }
  interop::Collection<> ignored() const { return get<interop::Collection<>>("ignore_funcs"); }

  // A forked child inherits all this state, but the GPU is its parent's.
  bool is_owner() const { return get<pid_t>("owner_pid") == getpid(); }

  // From the program's index to the GPU held, and from that GPU's index to the program's device.
  DeviceMap held_devices() const { return get<DeviceMap>("device_map"); }
  DeviceMap user_devices() const { return get<DeviceMap>("device_map_r"); }

  Device acquire() const { return call<Device>("acquire_device"); }
  Device device_for(std::int64_t user_index) const {
    return call<Device>("get_actual_device", user_index);
  }

  void note_cuda_use() const { set("final_call", interop::global("perf_counter")()); }
  double idle_seconds() const {
    return interop::as<double>(interop::global("perf_counter")()) - get<double>("final_call");
  }
  bool is_release_due(double timeout) const {
    return allocator().on_device() && get<bool>("final_call") && idle_seconds() >= timeout &&
           is_owner();
  }
  void check_idle(double timeout) const { call("release_device_if_timeout", timeout); }

  // A check that the signal handler could not run is left to the hook. Zero means none.
  void set_pending_timeout(double timeout) const { set("need_check_timeout", timeout); }
  void run_pending_check() const {
    if (const auto timeout = get<double>("need_check_timeout"); timeout > 0) check_idle(timeout);
  }
};

inline interop::Logger logger() { return interop::global<interop::Logger>("logger"); }

}  // namespace morvane::automatic
