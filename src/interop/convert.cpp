#include "interop/convert.h"

#include "interop/errors.h"

namespace interop {

bool truth(nb::handle value) { return checked(PyObject_IsTrue(value.ptr())) != 0; }

namespace detail {

void raise_pending_error() { throw nb::python_error(); }

void raise_wrong_type(const char* expected, nb::handle value) {
  raise(PyExc_TypeError, "expected {}, got {}", expected, class_name(value));
}

void raise_out_of_range(nb::handle value) {
  raise(PyExc_OverflowError, "{} is out of range", value);
}

std::int64_t to_integer(nb::handle value) {
  // PyLong_AsLongLong goes through bytes for any number of more than 30 bits, such as a GPU's
  // memory in bytes.
  int overflow = 0;
  const std::int64_t number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // The slower call then raises the interpreter's own error.
  if (overflow != 0) PyLong_AsLongLong(value.ptr());
  if (number == -1 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return number;
}

double to_double(nb::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return number;
}

std::string to_string(nb::handle value) {
  if (!nb::isinstance<nb::str>(value)) raise_wrong_type("str", value);
  const auto bytes = nb::borrow<nb::bytes>(
      checked(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape")));
  return {bytes.c_str(), bytes.size()};
}

PyObject* from_string(std::string_view text) noexcept {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

}  // namespace detail
}  // namespace interop
