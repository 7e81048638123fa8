// The view of a `Morvane`, and the declarations that its subclasses repeat.
#pragma once

#include "gpu_assigner/client.h"

namespace morvane {

// Gives C++ typed access to a Python allocator object by attribute name, and helps define the
// methods that its subclasses override. The struct adds no fields of its own, so state lives in
// the Python object, and setters can be const because they change that object rather than the
// view. A grant is recorded through `set_last_gpu_id`, which also resets the mark that
// `gpu_given_back` reads. The definition helpers fix shared parameter names, defaults and the
// history decorator in one place, and read two names from the module's globals as they run.
struct Allocator : interop::View {
  using View::View;

  bool use_restart() const { return get<bool>("use_restart"); }
  bool is_primary() const { return get<bool>("is_primary"); }
  std::int64_t num_request_gpu() const { return get<std::int64_t>("num_request_gpu"); }
  nb::object job_id() const { return get("job_id"); }
  nb::object pipeno() const { return get("pipeno"); }
  gpu_assigner::Client client() const { return get<gpu_assigner::Client>("client"); }
  std::string tmp_dir() const { return get<std::string>("tmp_dir"); }
  nb::object device_set() const { return get("device_set"); }

  interop::List<> models() const { return get<interop::List<>>("models"); }
  interop::List<> optimizers() const { return get<interop::List<>>("optimizers"); }
  interop::List<> schedulers() const { return get<interop::List<>>("schedulers"); }
  interop::Dict<> state_dict() const { return get<interop::Dict<>>("state_dict"); }

  bool on_device() const { return get<bool>("on_device"); }
  void set_on_device(bool value) const { set("on_device", value); }
  std::string last_gpu_id() const { return get<std::string>("last_gpu_id"); }
  // A new grant: the device is held again.
  void set_last_gpu_id(const std::string& id) const {
    set("last_gpu_id", id);
    // Keeps the id and the mark in step. Setting the mark to true later leaves the id as it was,
    // so code that needs a held GPU has to read both.
    set_gpu_given_back(false);
  }
  // Without restart mode `last_gpu_id` still names a GPU that has been given back.
  bool gpu_given_back() const { return get<bool>("_gpu_given_back"); }
  void set_gpu_given_back(bool value) const { set("_gpu_given_back", value); }
  std::vector<std::string> available_gpu_ids() const {
    return get<std::vector<std::string>>("available_gpu_ids");
  }
  void set_available_gpu_ids(const std::vector<std::string>& ids) const {
    set("available_gpu_ids", ids);
  }
  std::optional<std::int64_t> last_memory_usage() const {
    return get<std::optional<std::int64_t>>("last_memory_usage");
  }
  void set_last_memory_usage(std::optional<std::int64_t> bytes) const {
    set("last_memory_usage", bytes);
  }

  // A subclass's constructor calls its base's through `super`.
  template <class... Args>
  void init(Args&&... args) const {
    // The view has to wrap the `super` object here, as on the instance the name would lead back to
    // the subclass's own constructor.
    call("__init__", std::forward<Args>(args)...);
  }
  template <class... Options>
  void begin_phase(Options&&... options) const {
    // Options left out take the Python method's defaults, which are "any" and None for methods
    // made by `def_on_device_begin`.
    call("on_device_begin", std::forward<Options>(options)...);
  }
  template <class... Options>
  void end_phase(Options&&... options) const {
    call("on_device_end", std::forward<Options>(options)...);
  }
  template <class... Variables>
  void update_state_dict(Variables&&... variables) const {
    call("update_state_dict", std::forward<Variables>(variables)...);
  }
  void finalize() const { call("finalize"); }
  void save_checkpoint() const { call("save_checkpoint"); }
  void move_models_to_device() const { call("move_models_to_device"); }
  void cleanup_device_resource() const { call("cleanup_device_resource"); }
};

// The helpers below need the module to have bound `record_history` and `ReleasePolicy`.

inline interop::decorated recorded() { return {interop::global("record_history")}; }

// The enum `ReleasePolicy`.
struct ReleasePolicies : interop::View {
  using View::View;

  nb::object always() const { return get("ALWAYS"); }
  nb::object no_release() const { return get("NO_RELEASE"); }
};

inline ReleasePolicies release_policies() {
  return interop::global<ReleasePolicies>("ReleasePolicy");
}

// `def_on_device_end` evaluates this while it defines the method, so `ReleasePolicy` must be bound
// before then and not just before the first call.
inline nb::object always_release() { return release_policies().always(); }

// `__init__(self, model=None, optimizer=None, scheduler=None, device="any", ...)`.
template <class Body, class... Extras>
void def_constructor(interop::Class& allocator, Body body, const Extras&... extras) {
  using interop::arg;
  // The extras stand after `device`, so parameters that a subclass adds follow the four shared
  // ones and don't shift positional arguments.
  allocator.def("__init__", body, arg("model", "Optional[Any]") = nb::none(),
                arg("optimizer", "Optional[Any]") = nb::none(),
                arg("scheduler", "Optional[Any]") = nb::none(), arg("device", "DeviceType") = "any",
                extras..., interop::returns("None"));
}

template <class Body, class... Extras>
void def_on_device_begin(interop::Class& allocator, Body body, const Extras&... extras) {
  // Here the extras come after the shared parameters and the return annotation, unlike in
  // `def_constructor`.
  allocator.def("on_device_begin", body, recorded(), interop::arg("device", "DeviceType") = "any",
                interop::arg("memory_usage_hint", "Optional[int]") = nb::none(),
                interop::returns("None"), extras...);
}

template <class Body, class... Extras>
void def_on_device_end(interop::Class& allocator, Body body, const Extras&... extras) {
  allocator.def("on_device_end", body, recorded(),
                interop::arg("release_policy", "ReleasePolicy") = always_release(),
                interop::returns("None"), extras...);
}

}  // namespace morvane
