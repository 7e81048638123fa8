// morvane.sorvik: lends a GPU to a PyTorch program that has no allocator calls.

#include "morvane/automatic/hook.h"
#include "morvane/automatic/lending.h"
#include "morvane/automatic/opaque_calls.h"
#include "morvane/automatic/signal_handling.h"
#include "morvane/automatic/special_handlers.h"

namespace morvane::automatic {
namespace {

using namespace interop;

constexpr int kIdleTimeoutSeconds = 2;

// A dotted path below `torch`.
nb::object torch_member(const char* path) {
  return import_from("operator", "attrgetter")(path)(torch());
}

struct SpecialFunction {
  const char* path;
  const char* handler_name;
  nb::object (*handler)(TorchCall&);
};

constexpr std::array<SpecialFunction, 7> kSpecialFunctions = {{
    {"Tensor.__repr__", "hook_tensor_repr", handlers::tensor_repr},
    {"Tensor.device.__get__", "hook_tensor_device", handlers::tensor_device},
    {"Tensor.get_device", "hook_tensor_get_device", handlers::tensor_get_device},
    {torch_private::listed("_C._nn._parse_to"), "hook_parse_to", handlers::parse_to},
    {"Tensor.data.__set__", "hook_tensor_data_set", handlers::tensor_data_set},
    {"Tensor.backward", "hook_tensor_backward", handlers::tensor_backward},
    {"Tensor.cuda", "hook_tensor_cuda", handlers::tensor_cuda},
}};

// Their answers do not depend on where a tensor lies.
nb::set ignored_functions() {
  nb::set functions;
  for (const char* path :
       {"Tensor.shape.__get__", "Tensor.dtype.__get__", "Tensor.is_sparse.__get__",
        "Tensor.is_floating_point", "is_complex", "is_floating_point",
        torch_private::listed("_C._set_grad_enabled"), "device"}) {
    functions.add(torch_member(path));
  }
  return functions;
}

ClassHandle allocator_class;
ClassHandle function_hook;

void init(const Controller& cls) {
  cls.start_with(defined_class(allocator_class)(), defined_class(function_hook));
  cls.start_tracing_with(global("Tolter")());

  const HookClass hook = cls.hook();
  hook.clear_handlers();
  for (const SpecialFunction& special : kSpecialFunctions) {
    hook.handle_with(special.handler_name, torch_member(special.path));
  }
  for (const nb::object& ignored : cls.ignored()) hook.handle_with("nohook", ignored);
}

// The program's tensors are still on the GPU, so the launcher releases it once the process is gone.
void finalize_allocator(const Allocator& self) {
  if (!self.on_device()) return;
  self.end_phase("release_policy"_a = release_policies().no_release());
}

Device get_raw_device(nb::object owner) {
  const bool is_module = is_instance(owner, Model::python_type());
  assert_that(is_module || is_instance(owner, Tensor::python_type()),
              "get_raw_device() takes a torch.Tensor or a torch.nn.Module, not {!r}", owner);
  if (is_module) owner = Model(owner).first_parameter();
  Device device;
  unhooked([&] { device = Tensor(owner).device(); });
  return device;
}

void def_handler(Class& hook, const char* name, nb::object (*handler)(TorchCall&)) {
  hook.class_method(
      name,
      [handler](nb::handle /*cls*/, nb::handle function, nb::handle /*types*/, nb::handle args,
                nb::handle kwargs) {
        TorchCall call(function, args, kwargs);
        return handler(call);
      },
      arg("func", "Callable"), arg("types", "tuple"), arg("args", "Any"), arg("kwargs", "Any"),
      returns("Any"));
}

nb::object enter_mode(nb::handle self) {
  const HookClass hook(defined_class(function_hook));
  take_over_opaque_calls(hook);
  return try_except([&] { return super(function_hook, self).attr("__enter__")(); },
                    PyExc_BaseException,
                    [&](nb::handle) -> nb::object {
                      give_back_opaque_calls(hook);
                      throw;
                    });
}

nb::object exit_mode(nb::handle self, nb::handle type, nb::handle error, nb::handle traceback) {
  return try_finally(
      [&] { return super(function_hook, self).attr("__exit__")(type, error, traceback); },
      [] { give_back_opaque_calls(HookClass(defined_class(function_hook))); });
}

void declare_hook() {
  Class hook("FunctionHook", {global("TorchFunctionMode")});
  hook.doc("Runs each torch call on the GPU held, and shows the program its own device names.")
      .annotate("func_hooks", "dict[Callable, Callable]")
      .static_method("to_actual_device", to_actual_device, arg("x", "Any"),
                     arg("allow_int", "bool"), returns("Any"))
      .static_method("to_user_device", to_user_device, arg("x", "Any"), returns("Any"))
      .attribute("_opaque_entries", 0)
      .attribute("_opaque_originals", nb::list())
      .def("__enter__", enter_mode, returns("FunctionHook"))
      .def("__exit__", exit_mode, arg("exc_type"), arg("exc_val"), arg("exc_tb"), returns("None"));
  def_torch_function(hook, torch_function, "tuple");
  def_handler(hook, "nohook", handlers::pass_through);
  for (const SpecialFunction& special : kSpecialFunctions) {
    def_handler(hook, special.handler_name, special.handler);
  }
  function_hook = hook.create();
}

void declare_controller() {
  Class("SorvikKiv")
      .doc("Decides when the job holds a GPU. All its state is in the class; call `init` first.")
      .attribute("ALLOCATED_GPU_TIMEOUT_SEC", kIdleTimeoutSeconds)
      .attribute("final_call", nb::none())
      .annotate("kiv", "SorvikMorvane")
      .annotate("tensor_tracer", "Tolter")
      .attribute("signal_handler_lock", Lock::make())
      .annotate("torch_function_filename", "str")
      .attribute("need_check_timeout", 0.0)
      .attribute("device_map", nb::dict())
      .attribute("device_map_r", nb::dict())
      .attribute("last_gpu", nb::none())
      .attribute("ignore_funcs", ignored_functions())
      .annotate("hook", "Type[TorchFunctionMode]")
      .annotate("owner_pid", "int")
      .class_method("init", init, returns("None"))
      .class_method(
          "finalize", [](const Controller& cls) { cls.allocator().finalize(); }, returns("None"))
      .class_method("acquire_device", acquire_device, returns("torch.device"))
      .class_method("get_actual_device", get_actual_device, arg("usr_device_index", "int"),
                    returns("torch.device"),
                    doc("The GPU held for the program's CUDA index. Waits for one if none is."))
      .class_method("release_device_if_timeout", release_device_if_timeout,
                    arg("timeout_sec", "float"), returns("None"),
                    doc("Evacuate the tensors and give the GPU back, if it has been idle so long."))
      .class_method("set_signal_handler", set_signal_handler, returns("None"))
      .class_method("unset_signal_handler", unset_signal_handler, returns("None"),
                    doc("Ignore SIGUSR1 from now on. No acquisition may follow."))
      .class_method("_signal_handler", make_signal_handler,
                    arg("timeout_sec", "float") = double{kIdleTimeoutSeconds}, returns("Callable"))
      .create();
}

}  // namespace

INTEROP_MODULE(sorvik, m) {
  m.import("signal");
  m.import_from("time", {"perf_counter"});
  m.import_from("types", {"FrameType"});
  m.import_from("typing", {"Callable", "Optional", "Any", "Type"});
  import_torch(m);
  m.import_from("torch.overrides", {"TorchFunctionMode"});
  m.import_from("optree", {"tree_leaves"});
  m.import_from("morvane.pytorch", {"PyTorchMorvane"});
  m.import_from("morvane.morvane", {"ReleasePolicy"});
  m.import_from("morvane.tolte", {"Tolter"});
  m.import_from("morvane.history", {"record_history"});
  m.add_logger();

  m.def("get_cuda_device_index", cuda_index_of, arg("device", "torch.device | str | int"),
        arg("allow_int", "bool"), returns("Optional[int]"));
  // The controller carries the program's CUDA generator itself, at each grant.
  allocator_class = Class("SorvikMorvane", {global("PyTorchMorvane")})
                        .def("finalize", finalize_allocator, recorded(), returns("None"))
                        .def(
                            "_take_cuda_generator", [](nb::handle) {}, returns("None"))
                        .def(
                            "_keep_cuda_generator", [](nb::handle) {}, returns("None"))
                        .create();
  declare_hook();
  declare_controller();
  m.def("get_raw_device", get_raw_device, arg("obj", "torch.Tensor | torch.nn.Module"),
        returns("torch.device"), doc("The device that a tensor or a model really lies on."));
}

}  // namespace morvane::automatic
