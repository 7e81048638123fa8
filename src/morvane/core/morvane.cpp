// morvane.morvane: the base class of all allocators.

#include "morvane/core/construction.h"
#include "morvane/core/device_phases.h"

namespace morvane {
namespace {

using namespace interop;

void update_state_dict(const Allocator& self, const nb::dict& values) {
  logger().debug("  update state_dict: {}", values);
  self.state_dict().update(values);
}

void cleanup_device_resource(const Allocator& self) {
  if (self.use_restart()) return;
  raise(PyExc_NotImplementedError,
        "No-restart Kiv implementations must implement cleanup_device_resource()");
}

void declare_allocator() {
  Class allocator("Morvane", {global("ABC")});
  allocator.annotate("last_gpu_id", "str")
      .annotate("use_restart", "bool")
      .annotate("last_memory_usage", "Optional[int]");
  for (const char* name : {"models", "optimizers", "schedulers"}) {
    allocator.annotate(name, "list[Any]").attribute(name, nb::list());
  }

  def_constructor(allocator, &NewAllocator::init, recorded(), arg("num_request_gpu", "int") = 1,
                  arg("is_primary", "bool") = true);
  allocator.def("update_state_dict", update_state_dict, recorded(), var_kwargs("kwargs", "Any"),
                returns("None"), doc("Set variables to be saved with each checkpoint."));
  def_on_device_begin(allocator, on_device_begin,
                      doc("Start a device phase: wait for a GPU, or with \"any\" take the CPU if "
                          "none is free."));
  def_on_device_end(allocator, on_device_end,
                    doc("End a device phase and, by default, give the GPU back."));
  allocator.def("finalize", finalize, recorded(), returns("None"),
                doc("Give back what the job still holds, once all its GPU work is done."));

  const decorated abstract(global("abstractmethod"));
  for (const char* hook : {"save_checkpoint", "load_checkpoint", "move_models_to_device"}) {
    allocator.def(hook, [](nb::handle /*self*/) {}, recorded(), abstract, returns("None"));
  }
  allocator
      .def(
          "move_tensor_to_device", [](nb::handle /*self*/, nb::handle /*tensor_data*/) {},
          recorded(), abstract, arg("tensor_data", "T"), returns("T"))
      .def("cleanup_device_resource", cleanup_device_resource, recorded(), returns("None"),
           doc("Free what the framework holds on the device, before the device is given back."))
      .create();
}

}  // namespace

INTEROP_MODULE(morvane, m) {
  m.import_from("typing", {"Optional", "Literal", "TypeVar", "Any"});
  m.import_from("enum", {"Enum"});
  // The allocator looks what this module imports up here at each use, so that a program or a test
  // may replace it (`sys`, a setting).
  m.import("logging");
  m.import("os");
  m.import("sys");
  m.import_from("abc", {"ABC", "abstractmethod"});
  m.import_from("gpu_assigner", {"new_client"});
  m.import_from("gpu_assigner.types", {"MemoryUsageHint"});
  m.import_from("morvane.history", {"record_history"});
  m.import_from("morvane.env",
                {"STATUS_ALLOC_CPU", "STATUS_JOB_EXIT", "get_config_use_restart",
                 "get_config_server_addr_port", "get_config_switching_granularity",
                 "get_config_checkpoints_topdir", "get_inherited_pipeno", "get_inherited_job_id",
                 "get_inherited_job_status", "get_inherited_gpu_id", "is_gpu"});
  m.import_from("morvane.metrics", {"get_gpu_memory_used_by_process_nvml"});

  const nb::object type_variable = global("TypeVar")("T");
  type_variable.attr("__module__") = global("__name__");
  m.constant("T", type_variable);
  m.constant("DeviceType", global("Literal")[nb::make_tuple("any", "cpu", "gpu", "cuda")]);
  release_policy_class = Class("ReleasePolicy", {global("Enum")})
                             .doc("Policy for device release, specified in `on_device_end()`")
                             .attribute("ALWAYS", 0)
                             .attribute("NO_RELEASE", 1)
                             .create();
  m.add_logger();
  m.def("get_device_set", get_device_set, arg("kind", "DeviceType"), returns("set[DeviceType]"));
  declare_allocator();
}

}  // namespace morvane
