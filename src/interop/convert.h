// Conversions between Python objects and C++ values.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;
using nb::literals::operator""_a;

namespace interop {

namespace detail {
[[noreturn]] void raise_pending_error();
}  // namespace detail

// Takes over a new reference from the C API, or throws the error that a null stands for. Inline,
// since nearly every call into the interpreter passes here.
inline nb::object checked(PyObject* result) {
  if (result == nullptr) [[unlikely]]
    detail::raise_pending_error();
  return nb::steal(result);
}

// Throws the pending Python error if a C API call returned a negative status.
inline int checked(int status) {
  if (status < 0) [[unlikely]]
    detail::raise_pending_error();
  return status;
}

bool truth(nb::handle value);

namespace detail {

template <class T, template <class...> class Template>
inline constexpr bool kIsInstanceOf = false;
template <template <class...> class Template, class... Args>
inline constexpr bool kIsInstanceOf<Template<Args...>, Template> = true;

[[noreturn]] void raise_wrong_type(const char* expected, nb::handle value);
[[noreturn]] void raise_out_of_range(nb::handle value);
std::int64_t to_integer(nb::handle value);
double to_double(nb::handle value);
std::string to_string(nb::handle value);
PyObject* from_string(std::string_view text) noexcept;

}  // namespace detail

// Unlike nb::cast, this fails with the Python exception that the interpreter itself would raise.
// A bool is the value's truth, an optional is empty for None, and a vector takes any iterable.
template <class T>
T as(nb::handle value) {
  if constexpr (std::same_as<T, nb::handle>) {
    return value;
  } else if constexpr (std::derived_from<T, nb::object>) {
    if (!nb::isinstance<T>(value)) detail::raise_wrong_type(T::Name.text, value);
    return nb::borrow<T>(value);
  } else if constexpr (std::same_as<T, bool>) {
    return truth(value);
  } else if constexpr (std::integral<T>) {
    const std::int64_t number = detail::to_integer(value);
    if (!std::in_range<T>(number)) detail::raise_out_of_range(value);
    return static_cast<T>(number);
  } else if constexpr (std::same_as<T, double>) {
    return detail::to_double(value);
  } else if constexpr (std::same_as<T, std::string>) {
    return detail::to_string(value);
  } else if constexpr (detail::kIsInstanceOf<T, std::optional>) {
    if (value.is_none()) return std::nullopt;
    return as<typename T::value_type>(value);
  } else {
    static_assert(detail::kIsInstanceOf<T, std::vector>, "no conversion to this type");
    T items;
    for (const nb::handle item : value) items.push_back(as<typename T::value_type>(item));
    return items;
  }
}

template <class T>
nb::object to_python(T&& value) {
  if constexpr (std::convertible_to<T, nb::handle> && !std::is_pointer_v<std::decay_t<T>>) {
    return nb::borrow(value);
  } else {
    return nb::cast(std::forward<T>(value));
  }
}

}  // namespace interop

// In place of nanobind's own (nanobind/stl/string.h and string_view.h, never included), which are
// strict UTF-8: paths, arguments and environment values may hold any bytes, and must come through
// C++ unchanged. Python values become strings through `as`, which does the same.
namespace nanobind::detail {

template <class Text>
  requires std::same_as<Text, std::string> || std::same_as<Text, std::string_view>
struct type_caster<Text> {
  NB_TYPE_CASTER(Text, const_name("str"))

  // Tells this caster from nanobind's, for the check below.
  static constexpr bool kKeepsAnyBytes = true;

  static handle from_cpp(std::string_view text, rv_policy /*unused*/,
                         cleanup_list* /*unused*/) noexcept {
    return interop::detail::from_string(text);
  }
};

}  // namespace nanobind::detail

namespace interop::detail {
template <class Caster>
concept KeepsAnyBytes = Caster::kKeepsAnyBytes;
}  // namespace interop::detail

// nanobind's own casters are full specializations, which would win over this one without a word,
// and in some files only. If one of their headers comes before this point, this fails; if it comes
// after, the compiler rejects a specialization after instantiation.
static_assert(interop::detail::KeepsAnyBytes<nb::detail::type_caster<std::string>> &&
                  interop::detail::KeepsAnyBytes<nb::detail::type_caster<std::string_view>>,
              "nanobind's strict caster for std::string is included: remove its header");
