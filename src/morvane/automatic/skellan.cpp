// morvane.skellan: the automatic mode with lending switched off. It only records when CUDA is used.

#include "morvane/automatic/controller.h"
#include "morvane/automatic/function_mode.h"

namespace morvane::automatic {
namespace {

using namespace interop;

bool uses_cuda(const TorchCall& call) {
  if (Device::is_cuda_device(call.device_keyword())) return true;
  const nb::object tensor_type = Tensor::python_type();
  for (const nb::handle value : call.args()) {
    if (const auto first = leading_tensor(value, tensor_type)) return first->is_cuda();
    if (has_type(value, tensor_type) ? Tensor(value).is_cuda() : Device::is_cuda_device(value)) {
      return true;
    }
  }
  return false;
}

nb::object torch_function(nb::handle /*self*/, const nb::object& function, nb::handle /*types*/,
                          nb::handle args, nb::handle kwargs) {
  const HookRun run;
  const TorchCall call(function, args, kwargs);
  const auto state = global<Controller>("SkellanKiv");
  if (state.ignored().contains(function)) return call.run();

  if (uses_cuda(call)) {
    if (!state.allocator().on_device()) {
      logger().debug("on_devce_begin() in no-op mode");
      state.allocator().begin_phase();
    }
    state.note_cuda_use();
  }
  nb::object result = call.run();
  state.run_pending_check();
  return result;
}

void release_device_if_timeout(const Controller& cls, double timeout) {
  if (!cls.is_release_due(timeout)) return;
  logger().debug("on_devce_end() in no-op mode");
  cls.allocator().end_phase();
}

ClassHandle function_hook;

void init(const Controller& cls) {
  cls.start_with(global("NoopMorvane")(), defined_class(function_hook));
}

}  // namespace

INTEROP_MODULE(skellan, m) {
  m.import_from("typing", {"Any"});
  m.import_from("time", {"perf_counter"});
  import_torch(m);
  m.import_from("torch.overrides", {"TorchFunctionMode"});
  m.import_from("morvane.sorvik", {"SorvikKiv"});
  m.import_from("morvane.noop", {"NoopMorvane"});
  m.add_logger();

  Class hook("FunctionHook", {global("TorchFunctionMode")});
  hook.doc("Watches torch calls for CUDA use, and changes none of them.");
  def_torch_function(hook, torch_function, "Any");
  function_hook = hook.create();

  Class("SkellanKiv", {global("SorvikKiv")})
      .doc("Times the program's GPU phases for the job history, without lending.")
      .class_method("release_device_if_timeout", release_device_if_timeout,
                    arg("timeout_sec", "float"), returns("None"))
      .class_method("init", init, returns("None"))
      .create();
}

}  // namespace morvane::automatic
