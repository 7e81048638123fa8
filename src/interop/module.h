// The extension module that this shared library is, and its names.
//
// A library's definition may run more than once, each time into a new module object: a command
// runs a module as `__main__` after it was imported. As in Python, where a function keeps its
// globals, a function holds a reference to the module object that was running when it was made,
// and its calls look names up there. Nothing static holds a module object, but for a value that
// the automatic mode's hook remembers until its namespace changes, and the device class's memory
// properties, whose getters keep the last run of their module; so one whose run fails, or that
// nothing uses any more, is freed.
#pragma once

#include "interop/function.h"
#include "interop/view.h"

namespace interop {

namespace detail {

// The module object whose code runs on this thread: that of the function being called, or the one
// being defined. Borrowed. Raises SystemError if none is.
nb::handle this_module();

// The classes that the running module object has declared, a list in the order of their
// declaration, None for one not yet created. Borrowed: the module owns it.
nb::handle defined_classes();

// Adds a place for a class that is being declared, and returns its position.
std::size_t reserve_class();

// Makes a module object the running one until the end of the scope. The caller keeps it alive.
class ModuleScope {
 public:
  explicit ModuleScope(PyObject* module) noexcept;
  ~ModuleScope();
  ModuleScope(const ModuleScope&) = delete;
  ModuleScope& operator=(const ModuleScope&) = delete;

 private:
  // This thread's own slot, found once: a thread-local costs a call in a shared library.
  PyObject** slot_;
  PyObject* outer_;
};

}  // namespace detail

// A name of the running module, looked up now, so that replacing it on the module takes effect.
template <class T = nb::object, std::size_t N>
T global(const char (&name)[N]) {
  return as<T>(nb::object(detail::this_module().attr(name)));
}

template <class T>
void set_global(const char* name, T&& value) {
  detail::this_module().attr(name) = to_python(std::forward<T>(value));
}

// The logger that the running module has bound, looked up now.
Logger logger();

// What a module's entry file declares its contents on.
class Module : public View {
 public:
  using View::View;

  void doc(const char* text) const { set("__doc__", text); }

  template <class T>
  void constant(const char* name, T&& value) const {
    set_global(name, std::forward<T>(value));
  }

  template <class Callable, class... Extras>
  void def(FunctionName name, Callable callable, const Extras&... extras) const {
    set_global(name.text, function(name, callable, extras...));
  }

  // `import name`, which binds the top package, or `import name as alias`.
  void import(const char* name, const char* alias = nullptr) const;

  // `from source import names`.
  void import_from(const char* source, std::initializer_list<const char*> names) const;

  // Binds the logger that is named after this module.
  Logger add_logger(const char* attribute = "logger") const;
};

namespace detail {
using DefineModule = void (*)(const Module&);
PyObject* init_module(const char* name, DefineModule define) noexcept;
}  // namespace detail

}  // namespace interop

// Opens a module's definition: `INTEROP_MODULE(pendrel, m) { m.def(...); }`. Unlike NB_MODULE it
// lets an exception end the import unchanged, as it would in a module written in Python.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define INTEROP_MODULE(name, variable)                                                           \
  static void define_module(const interop::Module&);                                             \
  PyMODINIT_FUNC PyInit_##name() { return interop::detail::init_module(#name, &define_module); } \
  static void define_module(const interop::Module& variable)
// NOLINTEND(bugprone-macro-parentheses)
