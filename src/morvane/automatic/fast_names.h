// Lookups for the path that every torch call takes. A name made once and interned saves making and
// hashing a string at each lookup, which on that path costs as much as the rest of the work.
#pragma once

#include <time.h>  // NOLINT(modernize-deprecated-headers): clock_gettime is POSIX, not C++.

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "interop/interop.h"
#include "interop/interpreter_private.h"

namespace morvane::automatic {

template <std::size_t N>
struct Literal {
  // NOLINTNEXTLINE(google-explicit-constructor): it stands for its text.
  constexpr Literal(const char (&source)[N]) { std::copy_n(source, N, text); }
  char text[N] = {};  // NOLINT(modernize-avoid-c-arrays)
};

// Interned strings live as long as the interpreter, so holding one for good frees nothing at exit.
template <Literal Text>
nb::handle interned() {
  static PyObject* const name = PyUnicode_InternFromString(Text.text);
  return name;
}

// `owner.name`.
template <Literal Name>
nb::object attribute(nb::handle owner) {
  return interop::checked(PyObject_GetAttr(owner.ptr(), interned<Name>().ptr()));
}

// A value found in a namespace, kept with the version that the namespace had then, and given
// again while the namespace keeps that version. Made static, and so kept for good, never freed
// after the interpreter has ended.
class RememberedValue {
 public:
  // Borrowed, or null if the namespace has changed since.
  PyObject* find(const void* names, std::uint64_t version) const {
    return version != 0 && names == names_ && version == version_ ? value_ : nullptr;
  }
  void keep(const void* names, std::uint64_t version, PyObject* value) {
    if (version == 0) return;
    // Owned: a write to the namespace may free the old value before its version changes.
    PyObject* const old = std::exchange(value_, Py_NewRef(value));
    names_ = names;
    version_ = version;
    Py_XDECREF(old);
  }

 private:
  const void* names_ = nullptr;
  std::uint64_t version_ = 0;
  PyObject* value_ = nullptr;
};

// A plain value that a class holds, such as the controller's state: read from the class's own
// namespace when it is there, which skips the search of the metaclass and of the bases. A write to
// the class takes away its version tag, which is what the value is kept with.
template <Literal Name>
nb::object class_value(nb::handle type) {
  static RememberedValue last;
  namespace interpreter = interop::interpreter_private;
  auto* const owner = reinterpret_cast<PyTypeObject*>(type.ptr());
  unsigned int tag = interpreter::version_tag(owner);
  if (PyObject* value = last.find(owner, tag)) return nb::borrow(value);

  if (tag == 0) {
    interpreter::find_in_class(owner, interned<Name>().ptr());
    tag = interpreter::version_tag(owner);
  }
  PyObject* value = PyDict_GetItemWithError(owner->tp_dict, interned<Name>().ptr());
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) throw nb::python_error();
    return attribute<Name>(type);
  }
  nb::object found = nb::borrow(value);
  last.keep(owner, tag, value);
  return found;
}

template <Literal Name>
void set_attribute(nb::handle owner, nb::handle value) {
  interop::checked(PyObject_SetAttr(owner.ptr(), interned<Name>().ptr(), value.ptr()));
}

// `owner.name(arguments...)`.
template <Literal Name, class... Arguments>
nb::object method_call(nb::handle owner, const Arguments&... arguments) {
  const std::array<PyObject*, 1 + sizeof...(Arguments)> values = {owner.ptr(),
                                                                  nb::handle(arguments).ptr()...};
  return interop::checked(
      PyObject_VectorcallMethod(interned<Name>().ptr(), values.data(), values.size(), nullptr));
}

// A name of this module, as `interop::global` finds it: replacing it on the module takes effect.
// The value found is kept with the version of the module's dict.
template <Literal Name>
nb::object module_name() {
  static RememberedValue last;
  PyObject* names = PyModule_GetDict(interop::detail::this_module().ptr());
  const std::uint64_t version = interop::interpreter_private::dict_version(names);
  if (PyObject* value = last.find(names, version)) return nb::borrow(value);

  PyObject* value = PyDict_GetItemWithError(names, interned<Name>().ptr());
  if (value == nullptr) {
    if (PyErr_Occurred() == nullptr) PyErr_SetObject(PyExc_NameError, interned<Name>().ptr());
    throw nb::python_error();
  }
  nb::object found = nb::borrow(value);
  last.keep(names, version, value);
  return found;
}

// A property that a C type defines with a getter, read from instances of one type by calling the
// getter itself: on the hook's path the attribute lookup costs as much as most getters. Instances
// of any other type, which may override the property, are read by name, and so are all once the
// property found is no getter. It is found again whenever the type changes.
template <Literal Name>
class DirectGetter {
 public:
  explicit DirectGetter(nb::handle type) : type_(nb::borrow(type)) {}

  nb::object read(nb::handle instance) {
    auto* const type = reinterpret_cast<PyTypeObject*>(type_.ptr());
    if (instance.type().ptr() == type_.ptr()) {
      const unsigned int tag = interop::interpreter_private::version_tag(type);
      if (tag == 0 || tag != tag_) find(type);
      if (definition_ != nullptr) {
        return interop::checked(definition_->get(instance.ptr(), definition_->closure));
      }
    }
    return attribute<Name>(instance);
  }

 private:
  void find(PyTypeObject* type) {
    PyObject* found = interop::interpreter_private::find_in_class(type, interned<Name>().ptr());
    const bool is_getter = found != nullptr && Py_IS_TYPE(found, &PyGetSetDescr_Type) &&
                           reinterpret_cast<PyGetSetDescrObject*>(found)->d_getset->get != nullptr;
    definition_ = is_getter ? reinterpret_cast<PyGetSetDescrObject*>(found)->d_getset : nullptr;
    tag_ = interop::interpreter_private::version_tag(type);
  }

  nb::object type_;
  unsigned int tag_ = 0;
  PyGetSetDef* definition_ = nullptr;
};

// What `time.perf_counter()` would return now. It reads the same clock, which a test checks.
inline double perf_counter_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  constexpr std::int64_t kNanoseconds = 1'000'000'000;
  // As the interpreter converts its count of nanoseconds, so that both agree to the last bit.
  const std::int64_t count = now.tv_sec * kNanoseconds + now.tv_nsec;
  return static_cast<double>(count) / 1e9;
}

}  // namespace morvane::automatic
