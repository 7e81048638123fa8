#include "morvane/automatic/opaque_calls.h"

#include <algorithm>

#include "morvane/automatic/device_entries.h"
#include "morvane/automatic/device_names.h"
#include "morvane/automatic/hook.h"

namespace morvane::automatic {
namespace {

using namespace interop;

// A transform of torch.func, and whether it returns a function rather than calling one at once.
struct Transform {
  const char* name;
  bool returns_function;
};

constexpr std::array<Transform, 10> kTransforms = {{
    {"vmap", true},
    {"grad", true},
    {"grad_and_value", true},
    {"jacrev", true},
    {"jacfwd", true},
    {"hessian", true},
    {"functionalize", true},
    {"vjp", false},
    {"jvp", false},
    {"linearize", false},
}};

// A call's values, positional and by keyword, which may be replaced before it is made.
class CallValues {
 public:
  explicit CallValues(const Forwarded& call)
      : positional_(static_cast<std::size_t>(PyVectorcall_NARGS(call.count))),
        keyword_names_(call.keyword_names) {
    const std::size_t keywords = keyword_names_ == nullptr ? 0 : PyTuple_GET_SIZE(keyword_names_);
    for (std::size_t i = 0; i < positional_ + keywords; ++i) {
      values_.push_back(nb::borrow(call.values[i]));
    }
  }

  nb::tuple as_tuple() const { return nb::tuple(to_python(values_)); }

  // Compiled code takes a device's name as it is, so the names of the program's CUDA devices become
  // the GPU held, each in its own kind: a text stays a text. As elsewhere, a number is no device.
  bool map_device_names() {
    bool mapped = false;
    for (nb::object& value : values_) {
      const std::optional<Device> gpu = gpu_for(value, /*allow_int=*/false);
      if (!gpu) continue;
      value = PyUnicode_Check(value.ptr()) ? nb::object(nb::str(*gpu)) : nb::object(*gpu);
      mapped = true;
    }
    return mapped;
  }

  nb::object pass_to(nb::handle target) const {
    std::vector<PyObject*> raw;
    raw.reserve(values_.size());
    for (const nb::object& value : values_) raw.push_back(value.ptr());
    return Forwarded{raw.data(), positional_, keyword_names_}.pass_to(target);
  }

 private:
  std::size_t positional_;
  PyObject* keyword_names_;
  std::vector<nb::object> values_;
};

// Every attribute of a TorchScript module and of its submodules, with their names.
nb::object state_of(nb::handle script_module) {
  return private_torch("_C._jit_debug_module_iterators")(script_module)["named_attributes_r"];
}

// `more_inputs` gives what the call reads besides its arguments. It is asked only after a release.
// The hook sees the torch calls of a transform's function, and maps their devices itself.
template <class MoreInputs>
nb::object lend(nb::handle target, const Forwarded& call, MoreInputs more_inputs,
                bool is_compiled) {
  if (!is_hooked_here()) return call.pass_to(target);
  // Meanwhile a signal leaves the release to a later torch call, since a transform's wrappers
  // would not follow their tensors to the CPU.
  const HookRun run;
  const Controller state = controller();
  CallValues values(call);
  bool uses_cuda = false;
  // As the hook does its own work: unseen by the mode, which would take its own calls for the
  // program's.
  const bool has_evacuated = !state.tracer().evacuated().empty();
  if (has_evacuated || is_compiled) {
    unhooked([&] {
      if (has_evacuated) {
        uses_cuda = restore_inputs(state, nb::make_tuple(values.as_tuple(), more_inputs()));
      }
      if (is_compiled) uses_cuda |= values.map_device_names();
    });
  }
  nb::object result = values.pass_to(target);
  unhooked([&] {
    uses_cuda |= trace_result(state, result, Tensor::python_type());
    if (uses_cuda) {
      state.note_cuda_use();
    } else {
      HookRun::if_the_only_one([&] { state.run_pending_check(); });
    }
  });
  return result;
}

nb::object nothing_more() { return nb::none(); }

nb::object call_function(nb::handle original, const Forwarded& call) {
  return lend(original, call, nothing_more, /*is_compiled=*/false);
}

nb::object call_scripted_function(nb::handle original, const Forwarded& call) {
  return lend(original, call, nothing_more, /*is_compiled=*/true);
}

// A method reads the tensors of its module.
nb::object call_method(nb::handle original, const Forwarded& call) {
  return lend(
      original, call, [&] { return state_of(ScriptMethod(nb::handle(call.values[0])).owner()); },
      /*is_compiled=*/true);
}

nb::object copied_name(const nb::object& wrapper, nb::handle original) {
  return import_from("functools", "update_wrapper")(wrapper, original);
}

// A transform that returns a function returns one that lends.
nb::object transform(nb::handle original, const Forwarded& call) {
  const nb::object transformed = call.pass_to(original);
  return copied_name(function("transformed", call_function, capture(transformed), forwarded()),
                     transformed);
}

// `nn.Parameter(tensor)`, and so a deep copy of a model, makes a tensor without a torch call. A
// release meanwhile would miss the new tensor.
nb::object new_parameter(nb::handle original, const Forwarded& call) {
  const HookRun run;
  nb::object made = call.pass_to(original);
  const nb::object tensor_type = Tensor::python_type();
  if (!has_type(made, tensor_type)) return made;
  const Controller state = controller();
  unhooked([&] {
    if (Tensor(made).is_cuda()) {
      trace_result(state, made, tensor_type);
    } else if (state.tracer().has_evacuated()) {
      // Made during a pause, it may hold all that is left of an evacuated tensor, which another
      // thread may be bringing back.
      with(state.transfer_lock(), [&] { state.tracer().add_alias(Tensor(made)); });
    }
  });
  return made;
}

// What `owner` itself holds under `name`, or None if it inherits the attribute.
nb::object own_entry(nb::handle owner, const char* name) {
  return owner.attr("__dict__").attr("get")(name);
}

// Gives an attribute back what `own_entry` found.
void put_back(nb::handle owner, nb::handle name, nb::handle own) {
  if (own.is_none()) {
    nb::delattr(owner, name);
  } else {
    nb::setattr(owner, name, own);
  }
}

// Each thread has a stack of torch function modes of its own.
void run_in_mode(const HookClass& hook, nb::handle thread, const nb::object& run,
                 const nb::object& own) {
  HookRun::follow_the_grants();
  try_finally([&] { with(hook.new_mode(), [&] { run(); }); },
              [&] { put_back(thread, nb::str("run"), own); });
}

// `threading.Thread.start`: a thread that code in the mode starts runs in the mode too, whichever
// `run` its class has.
nb::object start_thread(const HookClass& hook, nb::handle original, const Forwarded& call) {
  if (!is_hooked_here() || PyVectorcall_NARGS(call.count) == 0) return call.pass_to(original);
  const Thread thread(call.values[0]);
  const nb::object own = own_entry(thread, "run");
  nb::setattr(thread, "run",
              function("run", run_in_mode, capture(hook), capture(thread),
                       capture(thread.run_method()), capture(own)));
  return try_except([&] { return call.pass_to(original); }, PyExc_BaseException,
                    [&](nb::handle) -> nb::object {
                      put_back(thread, nb::str("run"), own);
                      throw;
                    });
}

// Whether `torch.compile` is given a backend that runs the compiled model through torch calls,
// which the mode sees. The others run kernels of their own, which would reach the GPU unseen.
bool names_an_eager_backend(const Forwarded& call) {
  if (call.keyword_names == nullptr) return false;  // Inductor, then.
  const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(call.count));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(call.keyword_names); ++i) {
    if (!nb::handle(PyTuple_GET_ITEM(call.keyword_names, i)).equal(nb::str("backend"))) continue;
    const nb::handle backend(call.values[positional + static_cast<std::size_t>(i)]);
    return backend.equal(nb::str("eager")) || backend.equal(nb::str("aot_eager"));
  }
  return false;
}

nb::object compile_model(nb::handle original, const Forwarded& call) {
  if (!is_hooked_here() || names_an_eager_backend(call)) return call.pass_to(original);
  raise(PyExc_RuntimeError,
        "In the automatic mode torch.compile takes backend=\"eager\" or backend=\"aot_eager\": "
        "the code that other backends make reaches the GPU unseen, on tensors that a pause may "
        "have moved to the CPU");
}

// A replaced attribute, as the tuple (owner, name, what the owner itself held before).
struct Replaced : nb::tuple {
  using nb::tuple::tuple;
  explicit Replaced(nb::handle item) : nb::tuple(nb::borrow<nb::tuple>(item)) {}

  nb::handle owner() const { return (*this)[0]; }
  nb::handle name() const { return (*this)[1]; }

  void give_back() const { put_back(owner(), name(), (*this)[2]); }
};

// Runs `body` on the original and each call, after any values captured before.
template <class Body, class... Before>
nb::object lent(Body body, nb::handle original, const Before&... before) {
  return function("lent", body, before..., capture(nb::borrow(original)), forwarded());
}

struct Taken : View {
  using View::View;

  int entries() const { return get<int>("_opaque_entries"); }
  void set_entries(int count) const { set("_opaque_entries", count); }
  // Each attribute replaced and not yet given back, as a `Replaced`, oldest first.
  List<> originals() const { return get<List<>>("_opaque_originals"); }

  // Once for each attribute, which a class reached through two bases would otherwise be, and
  // noted only once replaced, so that a refusal leaves nothing to give back.
  void replace(nb::handle owner, const char* name, const nb::object& by,
               const char* descriptor = nullptr) const {
    if (has_replaced(owner, name)) return;
    const nb::object original = owner.attr(name);
    const nb::object own = own_entry(owner, name);
    const nb::object named = copied_name(by, original);
    nb::setattr(owner, name, descriptor == nullptr ? named : builtin(descriptor)(named));
    originals().push_back(nb::make_tuple(owner, name, own));
  }
  template <class Body>
  void lend(nb::handle owner, const char* name, Body body, const char* descriptor = nullptr) const {
    replace(owner, name, lent(body, nb::getattr(owner, name)), descriptor);
  }

  // Newest first. Each entry is dropped once given back, so that after a failure the list still
  // holds exactly what is replaced.
  void give_back() const {
    const List<> entries = originals();
    while (!entries.empty()) {
      Replaced(entries[-1]).give_back();
      entries.pop_back();
    }
  }

  // One fewer, but not below none, which an exit without its entry would otherwise leave: nothing
  // would ever be given back again.
  int leave() const {
    const int left = std::max(entries() - 1, 0);
    set_entries(left);
    return left;
  }

 private:
  bool has_replaced(nb::handle owner, const char* name) const {
    const nb::str wanted(name);
    for (const nb::handle item : originals()) {
      const Replaced entry(item);
      if (entry.owner().is(owner) && interop::equal(entry.name(), wanted)) return true;
    }
    return false;
  }
};

// A parameter class may make its instances itself, as `nn.Parameter.__new__` does, rather than
// through it. Its own `__new__` is then taken over too. A class that refuses is left as it is,
// rather than failing the program.
void take_over_own_new(const Taken& taken, nb::handle parameter_class) {
  if (own_entry(parameter_class, "__new__").is_none()) return;
  try_except([&] { taken.lend(parameter_class, "__new__", new_parameter, "staticmethod"); },
             PyExc_Exception,
             [&](nb::handle error) {
               logger().warning("Parameters that {} makes itself are not traced: {!r}",
                                parameter_class, error);
             });
}

void take_over_parameter_classes(const Taken& taken, nb::handle parameter_class) {
  for (const nb::handle subclass : Iterable<>(parameter_class.attr("__subclasses__")())) {
    take_over_own_new(taken, subclass);
    take_over_parameter_classes(taken, subclass);
  }
}

// `nn.Parameter.__init_subclass__`, while the mode is entered: a parameter class defined meanwhile
// is taken over as well.
void watch_new_parameter_class(nb::handle hook, nb::handle parameter, nb::handle subclass,
                               const nb::dict& options) {
  const nb::object base = super(parameter, subclass).attr("__init_subclass__");
  checked(PyObject_Call(base.ptr(), nb::tuple().ptr(), options.ptr()));
  take_over_own_new(Taken(hook), subclass);
}

void take_over_all(const Taken& taken, const HookClass& hook) {
  for (const auto& [type, body] :
       {std::pair{torch_private::Path("_C.ScriptFunction"), &call_scripted_function},
        std::pair{torch_private::Path("_C.ScriptMethod"), &call_method}}) {
    const nb::object owner = private_torch(type);
    taken.lend(owner, "__call__", body);
  }
  const Torch torch_module(torch());
  const nb::object parameter = torch_module.parameter_class();
  taken.lend(parameter, "__new__", new_parameter, "staticmethod");
  take_over_parameter_classes(taken, parameter);
  const nb::object watch =
      function("__init_subclass__", watch_new_parameter_class, capture(nb::borrow(hook)),
               capture(parameter), arg("cls"), var_kwargs());
  taken.replace(parameter, "__init_subclass__", watch, "classmethod");
  take_over_device_entries(
      [&](nb::handle owner, const char* name, const nb::object& by, const char* descriptor) {
        taken.replace(owner, name, by, descriptor);
      });
  // A custom autograd function notes where its inputs lie before its forward makes a torch call,
  // and checks its gradients against that. Each subclass inherits this classmethod.
  const nb::object autograd_function = torch_module.autograd_function_class();
  taken.replace(autograd_function, "apply",
                lent(call_function, own_entry(autograd_function, "apply").attr("__func__")),
                "classmethod");
  const nb::object thread = Thread::python_type();
  taken.replace(thread, "start", lent(start_thread, nb::getattr(thread, "start"), capture(hook)));
  taken.lend(torch_module, "compile", compile_model);
  const nb::object func = torch_module.transforms();
  for (const Transform& each : kTransforms) {
    const nb::object original = nb::getattr(func, each.name, nb::none());
    if (original.is_none()) continue;
    const nb::object by = lent(each.returns_function ? transform : call_function, original);
    taken.replace(func, each.name, by);
    // `torch.vmap` is the same function.
    if (nb::getattr(torch_module, each.name, nb::none()).is(original)) {
      taken.replace(torch_module, each.name, by);
    }
  }
}

}  // namespace

// All or nothing: after a failure, what was taken is given back.
void take_over_opaque_calls(const HookClass& hook) {
  const Taken taken(hook);
  taken.set_entries(taken.entries() + 1);
  if (taken.entries() > 1) return;
  try_except([&] { take_over_all(taken, hook); }, PyExc_BaseException,
             [&](nb::handle) {
               if (taken.leave() == 0) taken.give_back();
               throw;
             });
}

void give_back_opaque_calls(const HookClass& hook) {
  const Taken taken(hook);
  if (taken.leave() == 0) taken.give_back();
}

}  // namespace morvane::automatic
