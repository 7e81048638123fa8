#include "interop/errors.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "interop/standard_library.h"

namespace interop {

void raise(nb::handle exception) {
  const nb::object instance = exception.is_type() ? exception() : nb::borrow(exception);
  PyErr_SetObject(instance.type().ptr(), instance.ptr());
  throw nb::python_error();
}

void raise_from(nb::handle exception, nb::handle cause) {
  RaisedError(exception).set_cause(cause);
  raise(exception);
}

void raise_errno() {
  PyErr_SetFromErrno(PyExc_OSError);
  throw nb::python_error();
}

bool assertions_enabled() { return !InterpreterFlags(import_from("sys", "flags")).optimizes(); }

void assert_that(bool condition, const char* message) {
  if (condition || !assertions_enabled()) return;
  if (message == nullptr) raise(PyExc_AssertionError);
  raise(PyExc_AssertionError, "{}", message);
}

Handling::Handling(const nb::python_error& error) {
  PyErr_GetExcInfo(&outer_type_, &outer_value_, &outer_traceback_);
  PyErr_SetExcInfo(error.type().inc_ref().ptr(), error.value().inc_ref().ptr(),
                   PyException_GetTraceback(error.value().ptr()));
}

Handling::~Handling() { PyErr_SetExcInfo(outer_type_, outer_value_, outer_traceback_); }

namespace detail {
namespace {

PyObject* python_type_of(nb::exception_type type) {
  switch (type) {
    case nb::exception_type::index_error:
      return PyExc_IndexError;
    case nb::exception_type::key_error:
      return PyExc_KeyError;
    case nb::exception_type::value_error:
      return PyExc_ValueError;
    case nb::exception_type::type_error:
      return PyExc_TypeError;
    case nb::exception_type::attribute_error:
      return PyExc_AttributeError;
    default:
      return PyExc_RuntimeError;
  }
}

}  // namespace

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const nb::python_error& error) {
    // Restoring empties the object, and an enclosing handler may still rethrow this one.
    nb::python_error(error).restore();
  } catch (const nb::builtin_exception& error) {
    PyErr_SetString(python_type_of(error.type()), error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::system_error& error) {
    const nb::object args = nb::steal(Py_BuildValue("(is)", error.code().value(), error.what()));
    if (args.is_valid()) PyErr_SetObject(PyExc_OSError, args.ptr());
  } catch (const std::invalid_argument& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

nb::python_error current_error() {
  set_error_from_current_exception();
  return {};
}

ContextMethods context_methods(nb::handle manager) {
  const nb::handle type = manager.type();
  nb::object enter = nb::getattr(type, "__enter__", nb::handle());
  nb::object exit = nb::getattr(type, "__exit__", nb::handle());
  if (enter.is_valid() && exit.is_valid()) return {std::move(enter), std::move(exit)};
  // The errors that the statement itself raises.
#if PY_VERSION_HEX >= 0x030B0000
  raise(PyExc_TypeError, "'{}' object does not support the context manager protocol{}",
        class_name(manager), enter.is_valid() ? " (missed __exit__ method)" : "");
#else
  raise(PyExc_AttributeError, enter.is_valid() ? "__exit__" : "__enter__");
#endif
}

bool exit_context(nb::handle manager, nb::handle exit, const nb::python_error* error) {
  if (error == nullptr) return exit(manager, nb::none(), nb::none(), nb::none()), false;
  const Handling handling(*error);
  return truth(
      exit(manager, error->type(), error->value(), RaisedError(error->value()).traceback()));
}

}  // namespace detail
}  // namespace interop
