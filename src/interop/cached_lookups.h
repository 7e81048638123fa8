// Lookups for paths that run on every call of a library, such as the hook of a torch function mode:
// the value found is kept until its namespace changes, and a C getter is called without looking
// its property up. Each call site keeps what it found, so the name comes as a template argument.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "interop/interpreter_private.h"
#include "interop/module.h"
#include "interop/view.h"

namespace interop {

// An attribute's name as a template argument. Its text lies in one object for the whole program,
// so `AttributeName` finds its Python string by that object's address as for any literal.
template <std::size_t N>
struct NameLiteral {
  // NOLINTNEXTLINE(google-explicit-constructor): it stands for its text.
  constexpr NameLiteral(const char (&source)[N]) { std::copy_n(source, N, text); }
  char text[N] = {};  // NOLINT(modernize-avoid-c-arrays)
};

namespace detail {
template <NameLiteral Name>
nb::handle interned() {
  static constexpr AttributeName kName(Name.text);
  return kName.object();
}
}  // namespace detail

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

// A plain value that a class holds, such as a controller's state: read from the class's own
// namespace when it is there, which skips the search of the metaclass and of the bases. A write to
// the class takes away its version tag, which is what the value is kept with.
template <NameLiteral Name, class T = nb::object>
T class_value(nb::handle type) {
  static RememberedValue last;
  namespace interpreter = interpreter_private;
  auto* const owner = reinterpret_cast<PyTypeObject*>(type.ptr());
  const nb::handle name = detail::interned<Name>();
  unsigned int tag = interpreter::version_tag(owner);
  if (PyObject* value = last.find(owner, tag)) return as<T>(nb::borrow(value));

  if (tag == 0) {
    interpreter::find_in_class(owner, name.ptr());
    tag = interpreter::version_tag(owner);
  }
  PyObject* value = interpreter::own_class_entry(owner, name.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) throw nb::python_error();
    return as<T>(checked(PyObject_GetAttr(type.ptr(), name.ptr())));
  }
  nb::object found = nb::borrow(value);
  last.keep(owner, tag, value);
  return as<T>(std::move(found));
}

// A name of the running module, as `global` finds it: replacing it on the module takes effect.
// The value found is kept with the version of the module's dict.
template <NameLiteral Name, class T = nb::object>
T module_value() {
  static RememberedValue last;
  PyObject* names = PyModule_GetDict(detail::this_module().ptr());
  const std::uint64_t version = interpreter_private::dict_version(names);
  if (PyObject* value = last.find(names, version)) return as<T>(nb::borrow(value));

  const nb::handle name = detail::interned<Name>();
  PyObject* value = PyDict_GetItemWithError(names, name.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred() == nullptr) PyErr_SetObject(PyExc_NameError, name.ptr());
    throw nb::python_error();
  }
  nb::object found = nb::borrow(value);
  last.keep(names, version, value);
  return as<T>(std::move(found));
}

// A property that a C type defines with a getter, read from instances of one type by calling the
// getter itself: the attribute lookup costs as much as most getters. Instances of any other type,
// which may override the property, are read by name, and so are all once the property found is no
// getter. It is found again whenever the type changes.
template <NameLiteral Name>
class DirectGetter {
 public:
  explicit DirectGetter(nb::handle type) : type_(nb::borrow(type)) {}

  nb::object read(nb::handle instance) {
    auto* const type = reinterpret_cast<PyTypeObject*>(type_.ptr());
    if (instance.type().ptr() == type_.ptr()) {
      const unsigned int tag = interpreter_private::version_tag(type);
      if (tag == 0 || tag != tag_) find(type);
      if (definition_ != nullptr) {
        return checked(definition_->get(instance.ptr(), definition_->closure));
      }
    }
    return checked(PyObject_GetAttr(instance.ptr(), detail::interned<Name>().ptr()));
  }

 private:
  void find(PyTypeObject* type) {
    PyObject* found = interpreter_private::find_in_class(type, detail::interned<Name>().ptr());
    definition_ = interpreter_private::getter_definition(found);
    tag_ = interpreter_private::version_tag(type);
  }

  nb::object type_;
  unsigned int tag_ = 0;
  PyGetSetDef* definition_ = nullptr;
};

}  // namespace interop
