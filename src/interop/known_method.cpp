/*
 * Decides whether a method call finds the one compiled function that a `KnownMethod` names,
 * through a full check once and a pointer comparison afterwards.
 */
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

bool KnownMethod::is_known(nb::handle function) const {
  if (function.ptr() == last_known_) return true;
  const std::string qualified_name = std::string(owner_) + "." + name_.text();
  if (!detail::is_compiled_function(function, module_, qualified_name)) return false;
  // The reference keeps this address from passing to another function, which the comparison above
  // would then accept.
  Py_XSETREF(last_known_, Py_NewRef(function.ptr()));
  return true;
}

}  // namespace interop
