#include "interop/function.h"

#include <cxxabi.h>
#include <frameobject.h>
#include <structmember.h>

#include <memory>

#include "interop/errors.h"
#include "interop/module.h"
#include "interop/signature.h"

namespace interop::detail {
namespace {

struct Function {
  PyObject ob_base;
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weak_references;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* docstring;
  PyObject* annotations;
  PyObject* captures;
  // The module object that made it, where its calls look names up.
  PyObject* globals;
  Signature* signature;
  Body body;
  bool takes_no_captures;
  const char* file;
  int line;

  // What the garbage collector may clear. The captures and the module stay, so a late call is still
  // safe; a cycle through them always passes through some mutable object that can be cleared
  // instead, such as the module's dictionary.
  std::array<PyObject**, 6> attributes() {
    return {&dict, &name, &qualname, &module, &docstring, &annotations};
  }
};

Function& function_of(PyObject* self) { return *reinterpret_cast<Function*>(self); }

// The boundary at which C++ exceptions become Python errors. A thread that is being ended passes.
template <class Action>
INTEROP_PASSES_THREAD_ENDS PyObject* guarded(Action&& action) {
  try {
    return action().release().ptr();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The function has no interpreter frame, so an empty one stands for it in the pending traceback.
void add_traceback_entry(const Function& function) noexcept {
  nb::object frame;
  {
    const nb::error_scope pending;
    const char* name = function.name != nullptr ? PyUnicode_AsUTF8(function.name) : nullptr;
    if (name == nullptr) return;
    PyCodeObject* code = PyCode_NewEmpty(function.file, name, function.line);
    const nb::object code_owner = nb::steal(reinterpret_cast<PyObject*>(code));
    const nb::object globals = nb::steal(PyDict_New());
    if (code == nullptr || !globals.is_valid()) return;
    frame = nb::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), code, globals.ptr(), nullptr)));
  }
  if (frame.is_valid()) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
}

PyObject* call(PyObject* self, PyObject* const* args, std::size_t count, PyObject* keyword_names) {
  const Function& function = function_of(self);
  if (Py_EnterRecursiveCall("") != 0) return nullptr;
  const ModuleScope scope(function.globals);
  PyObject* result = guarded([&] {
    const Forwarded call = {args, count, keyword_names};
    const void* callable = function.body.callable.data();
    if (function.body.forwards) {
      return function.body.invoke(callable, PySequence_Fast_ITEMS(function.captures), call);
    }
    const std::span positional(args, static_cast<std::size_t>(PyVectorcall_NARGS(count)));
    if (function.takes_no_captures &&
        function.signature->is_bound_as_given(positional, keyword_names)) {
      return function.body.invoke(callable, args, call);
    }
    BoundArguments bound(function.captures);
    function.signature->bind(positional, keyword_names, bound);
    return function.body.invoke(callable, bound.data(), call);
  });
  Py_LeaveRecursiveCall();
  if (result == nullptr) add_traceback_entry(function);
  return result;
}

PyObject* bind_to_instance(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* get_signature(PyObject* self, void* /*closure*/) {
  return guarded([function = nb::handle(self)] {
    // inspect stops unwrapping at the first object that has a signature.
    if (nb::hasattr(function, "__wrapped__")) {
      return import_from("inspect", "signature")(function.attr("__wrapped__"));
    }
    return function_of(function.ptr()).signature->describe(function.attr("__annotations__"));
  });
}

// Like any function, it is pickled by name and copied by reference.
PyObject* reduce(PyObject* self, PyObject* /*unused*/) {
  return PyObject_GetAttrString(self, "__qualname__");
}

PyObject* represent(PyObject* self) {
  return guarded([self] {
    const nb::object qualname = nb::handle(self).attr("__qualname__");
    return checked(PyUnicode_FromFormat("<function %S at %p>", qualname.ptr(), self));
  });
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Function& function = function_of(self);
  for (PyObject** attribute : function.attributes()) Py_VISIT(*attribute);
  Py_VISIT(function.captures);
  Py_VISIT(function.globals);
  return function.signature != nullptr ? function.signature->traverse(visit, arg) : 0;
}

int clear(PyObject* self) {
  Function& function = function_of(self);
  for (PyObject** attribute : function.attributes()) Py_CLEAR(*attribute);
  if (function.signature != nullptr) function.signature->clear_defaults();
  return 0;
}

void deallocate(PyObject* self) {
  Function& function = function_of(self);
  PyObject_GC_UnTrack(self);
  if (function.weak_references != nullptr) PyObject_ClearWeakRefs(self);
  clear(self);
  Py_XDECREF(function.captures);
  Py_XDECREF(function.globals);
  delete function.signature;
  PyObject_GC_Del(self);
}

PyTypeObject describe_type() {
  static PyMemberDef members[] = {
      {"__name__", T_OBJECT_EX, offsetof(Function, name), 0, nullptr},
      {"__qualname__", T_OBJECT_EX, offsetof(Function, qualname), 0, nullptr},
      {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
      {"__doc__", T_OBJECT, offsetof(Function, docstring), 0, nullptr},
      {"__annotations__", T_OBJECT_EX, offsetof(Function, annotations), 0, nullptr},
      {},
  };
  static PyGetSetDef properties[] = {
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {"__signature__", get_signature, nullptr, nullptr, nullptr},
      {},
  };
  static PyMethodDef methods[] = {{"__reduce__", reduce, METH_NOARGS, nullptr}, {}};

  PyTypeObject type = {};
  type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
  type.tp_name = "compiled_function";
  type.tp_basicsize = sizeof(Function);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  Py_TPFLAGS_METHOD_DESCRIPTOR;
  type.tp_vectorcall_offset = offsetof(Function, vectorcall);
  type.tp_dictoffset = offsetof(Function, dict);
  type.tp_weaklistoffset = offsetof(Function, weak_references);
  type.tp_call = PyVectorcall_Call;
  type.tp_descr_get = bind_to_instance;
  type.tp_repr = represent;
  type.tp_traverse = traverse;
  type.tp_clear = clear;
  type.tp_dealloc = deallocate;
  type.tp_members = members;
  type.tp_getset = properties;
  type.tp_methods = methods;
  return type;
}

PyTypeObject* function_type() {
  static PyTypeObject type = describe_type();
  checked(PyType_Ready(&type));
  return &type;
}

PyObject* new_reference(nb::object value) { return value.release().ptr(); }

}  // namespace

Declaration::Declaration(FunctionName name) : name(name) {}
Declaration::~Declaration() = default;
void Declaration::add(const Parameter& parameter) { parameters.push_back(parameter); }
void Declaration::add(const capture& captured) { captures.append(captured.value); }
void Declaration::add(const decorated& decoration) { decorators.insert(0, decoration.decorator); }

void Declaration::add(forwarded /*unused*/) {
  body.forwards = true;
  parameters = {var_args(), var_kwargs()};
}

nb::object make_function(const Declaration& declaration, const char* owner) {
  std::string qualname = declaration.name.text;
  if (owner != nullptr) qualname = std::string(owner) + "." + qualname;

  nb::object result = checked(PyType_GenericAlloc(function_type(), 0));
  Function& function = function_of(result.ptr());
  function.vectorcall = call;
  function.body = declaration.body;
  function.file = declaration.name.file;
  function.line = declaration.name.line;
  function.signature = std::make_unique<Signature>(qualname, declaration).release();
  function.captures = new_reference(nb::tuple(declaration.captures));
  function.takes_no_captures = declaration.captures.empty();
  function.globals = new_reference(nb::borrow(this_module()));
  function.name = new_reference(to_python(qualname.substr(qualname.rfind('.') + 1)));
  function.qualname = new_reference(to_python(qualname));
  function.module = new_reference(global("__name__"));
  function.annotations = new_reference(function.signature->annotations());
  if (declaration.docstring != nullptr) {
    function.docstring = new_reference(nb::str(declaration.docstring));
  }

  for (const nb::handle decorator : declaration.decorators) result = decorator(result);
  return result;
}

}  // namespace interop::detail
