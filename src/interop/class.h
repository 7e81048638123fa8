// Ordinary Python classes, made as the `class` statement makes them: by their real metaclass.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "interop/function.h"

namespace interop {

// Names, to `super`, a class that this library creates. It holds no Python reference: each module
// object of the library keeps the classes it made, and a method finds those of the module object
// that made it. A library declares its classes in the same order in every run, so a handle from one
// run names the same class in the next.
class ClassHandle {
 public:
  // Names no class: `super` on it raises SystemError.
  ClassHandle() = default;

 private:
  friend class Class;
  friend nb::object defined_class(ClassHandle handle);

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit ClassHandle(std::size_t position) : position_(position) {}

  std::size_t position_ = kNone;
};

//   Class("Counter", {global("ABC")})
//       .def("add", add, arg("amount", "int") = 1)
//       .property("total", total, returns("int"))
//       .create();
class Class {
 public:
  explicit Class(const char* name, std::initializer_list<nb::handle> bases = {});

  Class& doc(const char* text) { return attribute("__doc__", text); }

  template <class T>
  Class& attribute(const char* name, T&& value) {
    return put(name, to_python(std::forward<T>(value)));
  }

  // An entry of the class's `__annotations__`, such as a dataclass field.
  Class& annotate(const char* name, const char* annotation);

  // A method. Its first C++ parameter is `self`, which needs no `arg`.
  template <class Callable, class... Extras>
  Class& def(FunctionName name, Callable callable, const Extras&... extras) {
    return put(name.text, member(name, callable, arg("self"), extras...));
  }

  template <class Callable, class... Extras>
  Class& class_method(FunctionName name, Callable callable, const Extras&... extras) {
    return wrap(name.text, "classmethod", member(name, callable, arg("cls"), extras...));
  }

  template <class Callable, class... Extras>
  Class& static_method(FunctionName name, Callable callable, const Extras&... extras) {
    return wrap(name.text, "staticmethod", member(name, callable, extras...));
  }

  // Read-only until `setter` is called. Decorators apply to the getter.
  template <class Callable, class... Extras>
  Class& property(FunctionName name, Callable getter, const Extras&... extras) {
    return wrap(name.text, "property", member(name, getter, arg("self"), extras...));
  }

  template <class Callable, class... Extras>
  Class& setter(FunctionName name, Callable callable, const Extras&... extras) {
    return add_setter(name.text, member(name, callable, arg("self"), extras...));
  }

  // A function named as a member of this class, with no implied parameter, for `attribute`.
  template <class Callable, class... Extras>
  nb::object member(FunctionName name, Callable callable, const Extras&... extras) const {
    return detail::declare(name_, name, callable, extras...);
  }

  // What the class's methods pass to `super`, before the class is created too.
  ClassHandle handle() const { return handle_; }

  // Makes the class, applies the decorators (the first is the outermost), and binds the result in
  // the module.
  ClassHandle create(std::initializer_list<nb::handle> decorators = {}) const;

 private:
  Class& put(const char* name, nb::handle value);
  Class& wrap(const char* name, const char* descriptor, nb::handle function);
  Class& add_setter(const char* name, nb::handle function);

  const char* name_;
  ClassHandle handle_;
  nb::object bases_;
  nb::object metaclass_;
  nb::object namespace_;
};

// A class as the running module object created it, whatever a decorator or a caller has put under
// its name since. That module object owns it. Raises SystemError if it has not been created.
nb::object defined_class(ClassHandle handle);

// `super()` inside a method of that class.
nb::object super(ClassHandle handle, nb::handle self);

// `super(type, self)`, for a class that another module created.
nb::object super(nb::handle type, nb::handle self);

}  // namespace interop
