// The `gpu_assigner_list` command: gpu_assigner.pendrel as the main program.

#include "gpu_assigner/devices/nvml.h"

namespace {

using namespace interop;

struct Loader : View {
  using View::View;
  void exec_module(nb::handle module) const { call("exec_module", module); }
};

// An `importlib.machinery.ModuleSpec`.
struct ModuleSpec : View {
  using View::View;
  Loader loader() const { return get<Loader>("loader"); }
};

struct NewModule : View {
  using View::View;
  void set_name(const char* name) const { set("__name__", name); }
};

// runpy cannot run a compiled module.
void run_as_main(const char* name) {
  // Finding the spec and making the module do not run its code, which leaves room to rename it
  // first. The new module is not entered in `sys.modules`.
  const auto location = ModuleSpec(import_from("importlib.util", "find_spec")(name));
  const NewModule module(import_from("importlib.util", "module_from_spec")(location));
  // Must come before exec_module(): the module's body sees whatever `__name__` holds while it
  // runs.
  module.set_name("__main__");
  location.loader().exec_module(module);
}

void list_gpus() {
  // An error handed to the second function ends as a failure message that names the command.
  gpu_assigner::with_nvml(
      [] { run_as_main("gpu_assigner.pendrel"); },
      [](nb::handle error) { fail_command("gpu_assigner_list: cannot list GPUs: {}", error); });
}

}  // namespace

INTEROP_MODULE(list_command, m) {
  m.def("main", list_gpus, returns("None"), doc("Print this machine's GPUs as JSON objects."));
}
