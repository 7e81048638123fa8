// The members of PyTorch and of the interpreter outside their public interfaces that the automatic
// mode needs, in one place, so that a test can tell at once which one a new version has changed.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "morvane/frameworks/torch_views.h"

namespace morvane::automatic {

// Paths below `torch`.
inline constexpr std::array<const char*, 6> kPrivateTorchMembers = {
    "_C._set_conj",
    "_C._set_neg",
    "_C._functorch.is_functorch_wrapped_tensor",
    "_C._functorch.get_unwrapped",
    "_C._jit_debug_module_iterators",
    "_C._is_torch_function_mode_enabled",
};

// Of the interpreter: a float that nothing but `owner` holds changes its value in place, since
// replacing a class's attribute empties the interpreter's cache of that class's attributes, and
// the hook stamps the time of every call that uses CUDA. Returns false if another holds it.
inline bool overwrite_unshared_float(PyObject* value, double number) {
  if (!PyFloat_CheckExact(value) || Py_REFCNT(value) != 1) return false;
  reinterpret_cast<PyFloatObject*>(value)->ob_fval = number;
  return true;
}

// One of those members. Raises AttributeError for a path that is not in the list.
inline nb::object private_torch(std::string_view path) {
  bool is_listed = false;
  for (const char* member : kPrivateTorchMembers) is_listed = is_listed || path == member;
  if (!is_listed) interop::raise(PyExc_AttributeError, "{} is not listed as used", path);
  nb::object member = torch();
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('.', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    member = nb::getattr(member, nb::str(name.data(), name.size()));
    start = end + 1;
  }
  return member;
}

}  // namespace morvane::automatic
