// Raising and handling Python exceptions. In C++ they travel as nb::python_error.
//
// `finally` and `with` take the block as a lambda instead of being destructors, because their
// clean-up may itself raise, and a context manager may swallow the block's exception.
//
// A thread that is being ended (abi::__forced_unwind) passes through them untouched. No Python code
// runs for it, since it may not hold the GIL, and a C++ runtime aborts if such an unwind is caught
// and not thrown on. Such an unwind carries no exception object, so the handler that lets it pass
// binds a reference to none: the C++ runtime's design, which the sanitizer's null check would
// report, hence INTEROP_PASSES_THREAD_ENDS on each function with one.
#pragma once

#include <cxxabi.h>

#include <type_traits>

#include "interop/builtins.h"

#define INTEROP_PASSES_THREAD_ENDS [[gnu::no_sanitize("null")]]

namespace interop {

// Raises an exception instance, or a class without arguments.
[[noreturn]] void raise(nb::handle exception);

// Raises `type(pattern.format(*args))`.
template <class... Args>
[[noreturn]] void raise(nb::handle type, const char* pattern, const Args&... args) {
  raise(type(format(pattern, args...)));
}

// `raise exception from cause`.
[[noreturn]] void raise_from(nb::handle exception, nb::handle cause);

// Raises the OSError that `errno` stands for.
[[noreturn]] void raise_errno();

// `sys.exit(status)`.
[[noreturn]] inline void exit_with(int status) { raise(nb::handle(PyExc_SystemExit)(status)); }

// Ends a command with one line on standard error and status 1.
template <class... Args>
[[noreturn]] void fail_command(const char* pattern, const Args&... args) {
  raise(PyExc_SystemExit, pattern, args...);
}

// False under `python -O`.
bool assertions_enabled();

// The `assert` statement.
void assert_that(bool condition, const char* message = nullptr);

// With a message that is made only if the assertion fails.
template <class First, class... Rest>
void assert_that(bool condition, const char* pattern, const First& first, const Rest&... rest) {
  if (condition || !assertions_enabled()) return;
  raise(PyExc_AssertionError, pattern, first, rest...);
}

// Makes an exception the one being handled, as inside an `except` block: `sys.exc_info()` shows
// it, and an exception raised meanwhile is chained to it.
class Handling {
 public:
  explicit Handling(const nb::python_error& error);
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* outer_type_ = nullptr;
  PyObject* outer_value_ = nullptr;
  PyObject* outer_traceback_ = nullptr;
};

namespace detail {

// Sets the Python error for the C++ exception in flight. Only valid inside a catch block.
void set_error_from_current_exception() noexcept;

// The C++ exception in flight as a Python one. Only valid inside a catch block.
nb::python_error current_error();

// A context manager's `__enter__` and `__exit__`, both looked up on its type before it is entered,
// as the `with` statement does.
struct ContextMethods {
  nb::object enter;
  nb::object exit;
};
ContextMethods context_methods(nb::handle manager);

bool exit_context(nb::handle manager, nb::handle exit, const nb::python_error* error);

}  // namespace detail

// `try: body() except types as exception: handler(exception)`. Within the handler, `throw;`
// re-raises. Returns what the body or the handler returns.
template <class Body, class Handler>
INTEROP_PASSES_THREAD_ENDS auto try_except(Body&& body, nb::handle types, Handler&& handler)
    -> std::invoke_result_t<Body> {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    const nb::python_error error = detail::current_error();
    if (!error.matches(types)) throw;
    const Handling handling(error);
    return handler(error.value());
  }
}

// Runs the body, ignoring the given exceptions. Returns whether it completed.
template <class Body>
bool suppress(nb::handle types, Body&& body) {
  return try_except([&] { return body(), true; }, types, [](nb::handle) { return false; });
}

// `try: return body() finally: cleanup()`.
template <class Body, class Cleanup>
auto try_finally(Body&& body, Cleanup&& cleanup) -> std::invoke_result_t<Body> {
  using Result = std::invoke_result_t<Body>;
  const auto guarded = [&] {
    return try_except(body, PyExc_BaseException, [&](nb::handle) -> Result {
      cleanup();
      throw;
    });
  };
  if constexpr (std::is_void_v<Result>) {
    guarded();
    cleanup();
  } else {
    Result result = guarded();
    cleanup();
    return result;
  }
}

// The `with` statement. The body may take the value that `__enter__` returned.
template <class Body>
INTEROP_PASSES_THREAD_ENDS void with(nb::handle manager, Body&& body) {
  const detail::ContextMethods methods = detail::context_methods(manager);
  const nb::object entered = methods.enter(manager);
  try {
    if constexpr (std::is_invocable_v<Body>) {
      body();
    } else {
      body(entered);
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    const nb::python_error error = detail::current_error();
    if (!detail::exit_context(manager, methods.exit, &error)) throw;
    return;
  }
  detail::exit_context(manager, methods.exit, nullptr);
}

// Clean-up that cannot fail, such as resetting a flag or closing a descriptor.
template <class Cleanup>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Cleanup cleanup) : cleanup_(std::move(cleanup)) {}
  ~ScopeExit() { cleanup_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Cleanup cleanup_;
};

}  // namespace interop
