// The `gpu_assigner_list` command: gpu_assigner.pendrel as the main program.

#include "gpu_assigner/devices/nvml.h"

namespace {

using namespace interop;

// runpy cannot run a compiled module.
void run_as_main(const char* name) {
  const nb::object util = import("importlib.util");
  const nb::object location = util.attr("find_spec")(name);
  const nb::object module = util.attr("module_from_spec")(location);
  module.attr("__name__") = "__main__";
  location.attr("loader").attr("exec_module")(module);
}

void list_gpus() {
  gpu_assigner::with_nvml(
      [] { run_as_main("gpu_assigner.pendrel"); },
      [](nb::handle error) { fail_command("gpu_assigner_list: cannot list GPUs: {}", error); });
}

}  // namespace

INTEROP_MODULE(list_command, m) {
  m.def("main", list_gpus, returns("None"), doc("Print this machine's GPUs as JSON objects."));
}
