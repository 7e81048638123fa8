// Ordinary Python classes, made as the `class` statement makes them: by their real metaclass.
#pragma once

#include <initializer_list>

#include "interop/function.h"

namespace interop {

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

  // Makes the class, applies the decorators (the first is the outermost), and binds the result in
  // the module.
  nb::object create(std::initializer_list<nb::handle> decorators = {}) const;

 private:
  Class& put(const char* name, nb::handle value);
  Class& wrap(const char* name, const char* descriptor, nb::handle function);
  Class& add_setter(const char* name, nb::handle function);

  const char* name_;
  nb::object bases_;
  nb::object metaclass_;
  nb::object namespace_;
};

// A class as the running module object created it, whatever a decorator or a caller has put under
// its name since. That module object owns it.
nb::object defined_class(const char* name);

// `super()` inside a method of that class.
nb::object super(const char* name, nb::handle self);

}  // namespace interop
