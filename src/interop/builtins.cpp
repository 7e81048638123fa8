/*
 * Thin wrappers over the interpreter's C API. Most pass the result through `checked`, so that a
 * Python error leaves as a C++ exception and callers need not test for null or -1.
 */
#include "interop/builtins.h"

#include "interop/errors.h"

namespace interop {

nb::object import(const char* module) { return checked(PyImport_ImportModule(module)); }

nb::object import_from(const char* module, const char* name) {
  // The non-empty list of names makes this return the module itself, not its top package, and
  // import a submodule of that name.
  const nb::object source =
      checked(PyImport_ImportModuleLevel(module, nullptr, nullptr, nb::make_tuple(name).ptr(), 0));
  if (!nb::hasattr(source, name)) {
    raise(PyExc_ImportError, "cannot import name {!r} from {!r}", name, module);
  }
  return source.attr(name);
}

nb::object builtin(const char* name) { return nb::handle(PyEval_GetBuiltins())[name]; }

bool is_instance(nb::handle value, nb::handle types) {
  return checked(PyObject_IsInstance(value.ptr(), types.ptr())) != 0;
}

bool equal(nb::handle left, nb::handle right) {
  // A comparison may return any object, not just a bool, so its truth is asked for separately.
  return truth(checked(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ)));
}

bool contains(nb::handle container, nb::handle item) {
  return checked(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

std::string text_of(nb::handle value) {
  return as<std::string>(checked(PyObject_Str(value.ptr())));
}

std::string class_name(nb::handle value) { return as<std::string>(value.type().attr("__name__")); }

void check_signals() { checked(PyErr_CheckSignals()); }

}  // namespace interop
