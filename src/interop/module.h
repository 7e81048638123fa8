// The extension module that this shared library is, and its names.
#pragma once

#include "interop/function.h"
#include "interop/view.h"

namespace interop {

namespace detail {
nb::handle this_module();
}  // namespace detail

// A name of this module, looked up now, so that replacing it on the module takes effect.
template <class T = nb::object, std::size_t N>
T global(const char (&name)[N]) {
  return as<T>(nb::object(detail::this_module().attr(name)));
}

template <class T>
void set_global(const char* name, T&& value) {
  detail::this_module().attr(name) = to_python(std::forward<T>(value));
}

// The logger that this module has bound, looked up now.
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
