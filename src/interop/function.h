// Python functions whose body is a C++ function.
//
//   function("scale", scale, arg("value", "int"), arg("factor", "float") = 2.0, returns("int"));
//
// The body is a function, a small lambda, or a const method of a view, whose object comes first.
// There is one `arg` for each C++ parameter, in order; `as` and `to_python` convert the values.
//
// A function owns its captures, its defaults and the module object that was running when it was
// made; its calls look names up in that module (see module.h).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>

#include "interop/convert.h"

namespace interop {

// One parameter: its name, annotation and default. The annotation also decides what is accepted:
//
//   int, float            any number, converted as by int() or float()
//   bool                  anything, taken by its truth
//   str, list, dict,      exactly that type, also when written list[...], List[...] and so on
//   tuple
//   Optional[T], T | None None as well, which a default of None also allows
//
// Any other annotation is only documentation.
struct Parameter {
  // The values are those of `inspect.Parameter.kind`.
  enum class Kind : std::uint8_t { kOrdinary = 1, kVarArgs = 2, kKeywordOnly = 3, kVarKwargs = 4 };

  const char* name = nullptr;
  const char* annotation = nullptr;
  const char* enforced = nullptr;
  Kind kind = Kind::kOrdinary;
  nb::object default_value = {};

  // Sets the default, as `=` does in a Python signature.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Parameter>)
  Parameter operator=(T&& value) && {
    default_value = to_python(std::forward<T>(value));
    return std::move(*this);
  }

  // Keeps the annotation as documentation only.
  Parameter unchecked() && {
    enforced = nullptr;
    return std::move(*this);
  }
};

inline Parameter arg(const char* name, const char* annotation = nullptr) {
  return {name, annotation, annotation};
}
inline Parameter keyword_only(const char* name, const char* annotation = nullptr) {
  return {name, annotation, annotation, Parameter::Kind::kKeywordOnly};
}
// `*args`, received as nb::tuple.
inline Parameter var_args(const char* name = "args", const char* annotation = nullptr) {
  return {name, annotation, nullptr, Parameter::Kind::kVarArgs};
}
// `**kwargs`, received as nb::dict.
inline Parameter var_kwargs(const char* name = "kwargs", const char* annotation = nullptr) {
  return {name, annotation, nullptr, Parameter::Kind::kVarKwargs};
}

// A call's arguments as they arrived, for a wrapper that only passes them on. It costs less than
// `*args, **kwargs`, which is how it shows. Declare it with `forwarded()`, as the only parameter.
struct Forwarded {
  PyObject* const* values;
  std::size_t count;
  PyObject* keyword_names;

  nb::object pass_to(nb::handle callable) const {
    return checked(PyObject_Vectorcall(callable.ptr(), values, count, keyword_names));
  }
};

// NOLINTBEGIN(readability-identifier-naming): these read as functions in a declaration.

struct forwarded {};

// The return annotation.
struct returns {
  const char* annotation;
};

struct doc {
  const char* text;
};

// A decorator. Several are written as in Python: the first is the outermost.
struct decorated {
  nb::object decorator;
};

// A closure's variable. Captures come first among the C++ parameters, and the garbage collector
// sees them, which it would not in a lambda's own captures.
struct capture {
  nb::object value;
};

// NOLINTEND(readability-identifier-naming)

// A function's name, qualified for a closure ("outer.<locals>.inner"), and the place of its
// declaration, which tracebacks show.
struct FunctionName {
  // NOLINTNEXTLINE(google-explicit-constructor): the conversion is what records the place.
  FunctionName(const char* text, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(text), file(file), line(line) {}

  const char* text;
  const char* file;
  int line;
};

namespace detail {

// Captures and parameters together. Arguments are bound in an array of this size on the stack.
inline constexpr std::size_t kMaxArity = 24;

// A callable, with the code that converts its arguments and result.
struct Body {
  using Invoke = nb::object (*)(const void* callable, PyObject* const* bound,
                                const Forwarded& call);

  Invoke invoke = nullptr;
  bool forwards = false;
  alignas(void*) std::array<std::byte, 4 * sizeof(void*)> callable = {};
};

template <class T>
T argument(PyObject* const* bound, std::size_t index, const Forwarded& call) {
  if constexpr (std::same_as<T, Forwarded>) {
    return call;
  } else {
    return as<T>(bound[index]);
  }
}

// Only named in decltype: a lambda's call operator as a plain function.
template <class Lambda, class Result, class... Args>
auto without_object(Result (Lambda::*)(Args...) const) -> Result (*)(Args...);

template <class Callable>
struct Invoker : Invoker<decltype(without_object(&Callable::operator()))> {};

template <class Self, class Result, class... Args>
struct Invoker<Result (Self::*)(Args...) const> : Invoker<Result (*)(Self, Args...)> {};

template <class Result, class... Args>
struct Invoker<Result (*)(Args...)> {
  static constexpr std::size_t kArity = sizeof...(Args);

  template <class Callable>
  static nb::object invoke(const void* callable, [[maybe_unused]] PyObject* const* bound,
                           [[maybe_unused]] const Forwarded& call) {
    const Callable& body = *static_cast<const Callable*>(callable);
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> nb::object {
      if constexpr (std::is_void_v<Result>) {
        std::invoke(body, argument<std::remove_cvref_t<Args>>(bound, I, call)...);
        return nb::none();
      } else {
        return to_python(std::invoke(body, argument<std::remove_cvref_t<Args>>(bound, I, call)...));
      }
    }(std::index_sequence_for<Args...>());
  }
};

struct Declaration {
  explicit Declaration(FunctionName name);
  ~Declaration();
  Declaration(const Declaration&) = delete;
  Declaration& operator=(const Declaration&) = delete;

  void add(const Parameter& parameter);
  void add(const capture& captured);
  void add(const decorated& decoration);
  void add(forwarded /*unused*/);
  void add(returns result) { return_annotation = result.annotation; }
  void add(doc documentation) { docstring = documentation.text; }

  FunctionName name;
  Body body;
  std::vector<Parameter> parameters;
  nb::list captures;
  nb::list decorators;
  const char* return_annotation = nullptr;
  const char* docstring = nullptr;
};

// `owner` is the name of the class that the function is declared in, or null.
nb::object make_function(const Declaration& declaration, const char* owner);

template <class Callable, class... Extras>
nb::object declare(const char* owner, FunctionName name, Callable callable,
                   const Extras&... extras) {
  constexpr auto kDeclared = (std::size_t{0} + ... +
                              (std::same_as<Extras, Parameter> || std::same_as<Extras, capture> ||
                               std::same_as<Extras, forwarded>));
  static_assert(kDeclared == Invoker<Callable>::kArity, "declare each C++ parameter once");
  static_assert(kDeclared <= kMaxArity);
  static_assert(std::is_trivially_copyable_v<Callable>, "pass Python objects with capture()");
  static_assert(sizeof(Callable) <= sizeof(Body::callable) && alignof(Callable) <= alignof(void*));

  Declaration declaration(name);
  declaration.body.invoke = &Invoker<Callable>::template invoke<Callable>;
  new (declaration.body.callable.data()) Callable(callable);
  (declaration.add(extras), ...);
  return make_function(declaration, owner);
}

}  // namespace detail

// Makes a function that no module or class holds: a callback, a closure, a thread's target.
template <class Callable, class... Extras>
nb::object function(FunctionName name, Callable callable, const Extras&... extras) {
  return detail::declare(nullptr, name, callable, extras...);
}

}  // namespace interop
