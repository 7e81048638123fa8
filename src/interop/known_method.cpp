#include "interop/known_method.h"

#include "interop/interpreter_private.h"

namespace interop {

KnownMethod::Found KnownMethod::find_method(nb::handle object) const {
  PyObject* method = nullptr;
  const bool unbound =
      interpreter_private::find_method(object.ptr(), name_.object().ptr(), &method);
  if (method == nullptr) throw nb::python_error();
  return {nb::steal(method), unbound};
}

PyObject* KnownMethod::function() const {
  if (function_ != nullptr) return function_;
  const nb::object owner = import_from(module_name_, owner_);
  PyObject* found = PyType_Check(owner.ptr()) != 0
                        ? interpreter_private::find_in_class(
                              reinterpret_cast<PyTypeObject*>(owner.ptr()), name_.object().ptr())
                        : nullptr;
  const nb::handle module = found != nullptr ? detail::defining_module(found) : nb::handle();
  const bool defined_there = module.is_valid() &&
                             equal(nb::handle(found).attr("__module__"), nb::str(module_name_)) &&
                             equal(nb::handle(found).attr("__qualname__"),
                                   nb::str((std::string(owner_) + "." + name_.text()).c_str()));
  if (defined_there) {
    module_ = module.ptr();
    function_ = Py_NewRef(found);
  } else {
    function_ = Py_None;
  }
  return function_;
}

}  // namespace interop
