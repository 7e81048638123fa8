// What we use of the interpreter outside its stable interface, in one place. A new version that
// changes one of the C members stops the build, naming it; the Python members are listed for a
// test, and code names them through `listed`, which does not compile for one missing here.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace interop::interpreter_private {

struct Member {
  std::string_view module;
  std::string_view name;
};

inline constexpr std::array<Member, 1> kMembers = {{
    {"runpy", "_run_module_as_main"},
}};

// A throw is no constant expression, so an unlisted member stops the build here.
consteval const char* listed(std::string_view module, const char* name) {
  for (const Member& member : kMembers) {
    if (member.module == module && member.name == name) return name;
  }
  throw std::logic_error("not a listed private member of the interpreter");
}

// Reads a flag only, so it needs no GIL.
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// A float that nothing but its owner holds takes `number` in place, which the layout of
// `PyFloatObject` allows. Returns false if another holds it.
inline bool overwrite_unshared_float(PyObject* value, double number) {
  if (!PyFloat_CheckExact(value) || Py_REFCNT(value) != 1) return false;
  reinterpret_cast<PyFloatObject*>(value)->ob_fval = number;
  return true;
}

// The tag that the interpreter's attribute cache gives a class, and takes away whenever anything
// in the class or its bases changes. Zero while it has none.
inline unsigned int version_tag(const PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  return type->tp_version_tag;
#else
  return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 ? type->tp_version_tag : 0;
#endif
}

// What a lookup on the class by name would find through its bases, without calling a descriptor,
// borrowed or null. It also gives the class a version tag if it has none.
inline PyObject* find_in_class(PyTypeObject* type, PyObject* name) {
  return _PyType_Lookup(type, name);
}

// What a class that Python code made holds in its own namespace under `name`, not through its
// bases: borrowed, or null, with an error set only if the lookup failed.
inline PyObject* own_class_entry(PyTypeObject* type, PyObject* name) {
  return PyDict_GetItemWithError(type->tp_dict, name);
}

// The C definition behind a descriptor that a C class declares for an attribute, if it has a
// getter; else null.
inline PyGetSetDef* getter_definition(PyObject* descriptor) {
  if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyGetSetDescr_Type)) return nullptr;
  PyGetSetDef* definition = reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset;
  return definition->get != nullptr ? definition : nullptr;
}

// The version that the interpreter gives a dict, new whenever the dict changes. Zero where the
// interpreter keeps none, which makes callers look again.
inline std::uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
  static_cast<void>(dict);
  return 0;
#else
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
}

}  // namespace interop::interpreter_private
