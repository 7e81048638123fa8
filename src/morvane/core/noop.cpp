// morvane.noop: stand-ins that let a program and the launcher run with lending switched off.

#include "morvane/core/allocator.h"
#include "morvane/nvml_session.h"

namespace morvane {
namespace {

using namespace interop;

struct NoopAllocator : Allocator {
  using Allocator::Allocator;
  void detect_gpu() const { set("last_gpu_id", call("_get_gpu_used")); }
  void set_pipeno(nb::handle descriptor) const { set("pipeno", descriptor); }
};

// Without a driver the program can only be on the CPU. Said once: phases come by the thousand.
std::vector<std::string> no_gpus(nb::handle error) {
  static bool has_warned = false;
  if (!std::exchange(has_warned, true)) {
    logger().warning(
        "No GPU is visible through NVML ({}), so the program is taken to run on the CPU", error);
  }
  return {};
}

// A session of its own for each look: a `Pendrel` would add an exit hook each time.
std::vector<std::string> local_gpus() {
  return gpu_assigner::with_nvml([] { return Nvml(import("pynvml")).uuids(); }, no_gpus);
}

nb::object gpu_in_use() {
  const int pid = global<Os>("os").process_id();
  for (const std::string& uuid : local_gpus()) {
    const nb::object utilization = global("get_gpu_utilization_by_process")(uuid, pid);
    if (as<std::optional<double>>(utilization) > 0) return to_python(uuid);
  }
  return global("STATUS_ALLOC_CPU");
}

// It stands in for every framework's allocator, so it takes whatever their constructors take.
void init(const NoopAllocator& self, nb::handle /*model*/, nb::handle /*optimizer*/,
          nb::handle /*scheduler*/, nb::handle /*device*/, nb::handle /*args*/,
          nb::handle /*kwargs*/) {
  self.detect_gpu();
  self.set_pipeno(global("get_inherited_pipeno")());
  self.set_on_device(false);
}

void on_device_begin(const NoopAllocator& self, nb::handle /*device*/, nb::handle /*hint*/) {
  self.detect_gpu();
  self.set_on_device(true);
}

void on_device_end(const NoopAllocator& self, nb::handle /*release_policy*/) {
  self.detect_gpu();
  self.set_on_device(false);
}

void refuse_to_load(nb::handle /*self*/) {
  raise(PyExc_RuntimeError, "Can not use load_checkpoint() without dunmor");
}

nb::object replace_to_target_class_if(bool condition, const nb::object& target_class) {
  return function(
      "replace_to_target_class_if.<locals>.wrapper",
      [condition](nb::handle target, nb::handle cls) { return condition ? target : cls; },
      capture(target_class), arg("cls", "Any"), returns("Any"));
}

void declare_allocator() {
  const auto nothing = [](nb::handle /*self*/) {};
  Class allocator("NoopMorvane", {global("Morvane")});
  allocator.doc("Morvane processing no operation").annotate("last_gpu_id", "str");
  def_constructor(allocator, init, recorded(), var_args("args", "Any"),
                  var_kwargs("kwargs", "Any"));
  allocator.def(
      "update_state_dict", [](nb::handle /*self*/, nb::handle /*values*/) {}, recorded(),
      var_kwargs("kwargs", "Any"), returns("None"));
  def_on_device_begin(allocator, on_device_begin);
  def_on_device_end(allocator, on_device_end);
  allocator.def("finalize", nothing, recorded(), returns("None"))
      .def("save_checkpoint", nothing, recorded(), returns("None"))
      .def("load_checkpoint", refuse_to_load, recorded(), returns("None"),
           doc("Cannot return checkpoint in no-op mode"))
      .def("move_models_to_device", nothing, recorded(), returns("None"))
      .def(
          "move_tensor_to_device", [](nb::handle /*self*/, nb::handle data) { return data; },
          recorded(), arg("tensor_data", "T"), returns("T"))
      .def("get_device", &Allocator::last_gpu_id, returns("str"))
      .static_method("_get_gpu_used", gpu_in_use, returns("str"),
                     doc("Get the GPU on which this process is running, or the CPU marker."))
      .create();
}

void declare_noop_class() {
  const Parameter args = var_args("args", "Any");
  const Parameter kwargs = var_kwargs("kwargs", "Any");
  const auto itself = [](nb::handle self, nb::handle /*args*/, nb::handle /*kwargs*/) {
    return self;
  };
  Class noop("NoopClass");
  noop.doc("A simple no-op class. Every call and every missing attribute gives the object itself.")
      .attribute("__init__",
                 noop.member(
                     "__init__", [](nb::handle, nb::handle) {}, args, kwargs, returns("None")))
      .def("__call__", itself, args, kwargs, returns("'NoopClass'"))
      .def("__getattr__", itself, args, kwargs, returns("'NoopClass'"))
      .create();
}

}  // namespace

INTEROP_MODULE(noop, m) {
  m.doc(
      "Runs a program that has allocator calls without lending any GPU.\n\n"
      "Finding out what lending gains for a program takes four steps:\n\n"
      "1. Insert the allocator statements into the program.\n"
      "2. Run it without the allocator, and measure its GPU utilisation from the job history.\n"
      "3. Adapt it to run with the allocator.\n"
      "4. Run it with the allocator, and measure again.\n\n"
      "This module serves the first two: `dunmor --without-kiv -- COMMAND`.");
  m.import_from("typing", {"Optional", "Any"});
  m.import_from("morvane.morvane", {"Morvane", "DeviceType", "T", "ReleasePolicy"});
  m.import_from("morvane.history", {"record_history"});
  m.import_from("morvane.env", {"STATUS_ALLOC_CPU", "get_inherited_pipeno"});
  m.import_from("gpu_assigner.pendrel", {"Pendrel", "GPUDevice"});
  // Looked up here at each use, so that a program or a test may replace them.
  m.import_from("morvane.metrics", {"get_gpu_utilization_by_process"});
  m.import("os");
  m.add_logger();

  declare_allocator();
  m.def("replace_to_target_class_if", replace_to_target_class_if, arg("condition", "bool"),
        arg("target_class", "Any"), returns("Any"),
        doc("A Decorator replacing a decorated class to a target class if condition is True"));
  declare_noop_class();
}

}  // namespace morvane
