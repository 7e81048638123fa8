// The interpreter's built-in operations that C++ code needs often.
#pragma once

#include "interop/convert.h"

namespace interop {

// Imports a module by its dotted name and returns that module, not its top package.
nb::object import(const char* module);

// `from module import name`, where the name may be a submodule.
nb::object import_from(const char* module, const char* name);

// A name of the `builtins` module.
nb::object builtin(const char* name);

bool is_instance(nb::handle value, nb::handle types);

// `==` and `!=` on nanobind's handles would compare identity.
bool equal(nb::handle left, nb::handle right);

// `item in container`.
bool contains(nb::handle container, nb::handle item);

// `str(value)`.
std::string text_of(nb::handle value);

// `type(value).__name__`.
std::string class_name(nb::handle value);

// `pattern.format(*args)`, so `{!r}` and `{:.2f}` work, on C++ values and Python objects alike.
// It is an object so that a std::string argument cannot bring std::format into the call.
// NOLINTNEXTLINE(readability-identifier-naming)
inline constexpr auto format = [](const char* pattern, const auto&... args) {
  return as<std::string>(nb::str(pattern).attr("format")(args...));
};

// Prints one line to the interpreter's `sys.stdout`, in order with what Python code prints.
template <class... Args>
void print_line(const char* pattern, const Args&... args) {
  builtin("print")(format(pattern, args...));
}

// Lets pending signal handlers run, and throws what they raise. For long loops in pure C++.
void check_signals();

}  // namespace interop
