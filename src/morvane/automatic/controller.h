// The view of a controller class: `SorvikKiv`, or a subclass with state of its own.
#pragma once

#include <time.h>  // NOLINT(modernize-deprecated-headers): clock_gettime is POSIX, not C++.
#include <unistd.h>

#include "interop/interpreter_private.h"
#include "morvane/automatic/tracer.h"
#include "morvane/frameworks/torch_allocator.h"

namespace morvane::automatic {

// What `time.perf_counter()` would return now. It reads the same clock, which a test checks.
inline double perf_counter_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  constexpr std::int64_t kNanoseconds = 1'000'000'000;
  // As the interpreter converts its count of nanoseconds, so that both agree to the last bit.
  const std::int64_t count = now.tv_sec * kNanoseconds + now.tv_nsec;
  return static_cast<double>(count) / 1e9;
}

// The class of a controller's torch function mode.
struct HookClass : interop::View {
  using View::View;

  nb::object new_mode() const { return (*this)(); }
  bool is_running() const { return call<bool>("_is_running"); }

  // The torch functions that do not take the usual path, each with the method that handles it.
  interop::Dict<> handlers() const {
    return interop::class_value<"func_hooks", interop::Dict<>>(*this);
  }
  void clear_handlers() const { set("func_hooks", nb::dict()); }
  void handle_with(const char* method, const nb::object& function) const {
    handlers().put(function, attr(method));
  }
};

struct Controller : interop::View {
  using View::View;

  // The state that every controller has, with the class of its torch function mode.
  void start_with(nb::handle allocator, nb::handle hook) const {
    set("kiv", allocator);
    set("final_call", nb::none());
    set("signal_handler_lock", interop::Lock::make());
    set_pending_timeout(0);
    set("torch_function_filename", interop::global("__file__"));
    set("hook", hook);
    set("owner_pid", getpid());
  }

  // What only a controller that lends has.
  void start_tracing_with(nb::handle tracer) const {
    set("tensor_tracer", tracer);
    set("device_map", nb::dict());
    set("device_map_r", nb::dict());
    set_last_gpu(std::nullopt);
    set("transfer_lock", interop::make_reentrant_lock());
  }

  TorchAllocator allocator() const { return get<TorchAllocator>("kiv"); }
  Tracer tracer() const { return interop::class_value<"tensor_tracer", Tracer>(*this); }
  interop::Lock signal_lock() const { return get<interop::Lock>("signal_handler_lock"); }
  // Taken by one thread at a time to move tensors or to change the GPU held. Reentrant, since a
  // restore may acquire a GPU.
  interop::Lock transfer_lock() const { return get<interop::Lock>("transfer_lock"); }
  HookClass hook() const { return get<HookClass>("hook"); }
  nb::object new_signal_handler() const { return call("_signal_handler"); }
  interop::Collection<> ignored() const { return get<interop::Collection<>>("ignore_funcs"); }

  // A forked child inherits all this state, but the GPU is its parent's.
  bool is_owner() const { return get<pid_t>("owner_pid") == getpid(); }

  // From the program's index to the GPU held, and from that GPU's index to the program's device.
  DeviceMap held_devices() const { return get<DeviceMap>("device_map"); }
  DeviceMap user_devices() const { return interop::class_value<"device_map_r", DeviceMap>(*this); }

  // The GPU of the last grant, if there has been one.
  std::optional<Device> last_gpu() const { return get<std::optional<Device>>("last_gpu"); }
  void set_last_gpu(const std::optional<Device>& gpu) const { set("last_gpu", gpu); }

  Device acquire() const { return call<Device>("acquire_device"); }
  Device device_for(std::int64_t user_index) const {
    return call<Device>("get_actual_device", user_index);
  }

  void note_cuda_use() const {
    const double now = perf_counter_now();
    namespace interpreter = interop::interpreter_private;
    auto* type = reinterpret_cast<PyTypeObject*>(ptr());
    PyObject* stamp =
        interpreter::own_class_entry(type, interop::AttributeName("final_call").object().ptr());
    if (stamp != nullptr && interpreter::overwrite_unshared_float(stamp, now)) return;
    set("final_call", now);
  }
  double idle_seconds() const { return perf_counter_now() - get<double>("final_call"); }
  bool is_release_due(double timeout) const {
    return allocator().on_device() && get<bool>("final_call") && idle_seconds() >= timeout &&
           is_owner();
  }
  void check_idle(double timeout) const { call("release_device_if_timeout", timeout); }

  // A check that the signal handler could not run is left to the hook. Zero means none.
  void set_pending_timeout(double timeout) const { set("need_check_timeout", timeout); }
  void run_pending_check() const {
    const auto timeout = interop::class_value<"need_check_timeout", double>(*this);
    if (timeout > 0) check_idle(timeout);
  }
};

}  // namespace morvane::automatic
