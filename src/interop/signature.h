// Binds a call's arguments to a function's parameters. Private to the function type.
#pragma once

#include <algorithm>
#include <span>

#include "interop/function.h"

namespace interop::detail {

// The values of one call, in the order of the C++ parameters. The caller's arguments are borrowed;
// only what binding itself makes (a converted number, `*args`, `**kwargs`) is owned.
class BoundArguments {
 public:
  explicit BoundArguments(nb::handle captures);
  ~BoundArguments();
  BoundArguments(const BoundArguments&) = delete;
  BoundArguments& operator=(const BoundArguments&) = delete;

  PyObject*& operator[](std::size_t parameter) { return values_[capture_count_ + parameter]; }
  // The parameters' values, after the captures.
  PyObject** parameters() { return values_.data() + capture_count_; }
  void own(std::size_t parameter, nb::object value);
  PyObject* const* data() const { return values_.data(); }

 private:
  std::array<PyObject*, kMaxArity> values_;  // `bind` sets as many as there are parameters.
  std::array<PyObject*, kMaxArity> owned_;
  std::size_t capture_count_;
  std::size_t owned_count_ = 0;
};

class Signature {
 public:
  Signature(std::string function_name, const Declaration& declaration);

  // Takes the arguments of a vectorcall. Raises TypeError in the interpreter's own wording.
  void bind(std::span<PyObject* const> positional, PyObject* keyword_names,
            BoundArguments& bound) const;

  // Whether a call's own arguments are already bound: one for each parameter, given by position,
  // none of which needs converting. Most calls between modules are, and skip `bind`.
  bool is_bound_as_given(std::span<PyObject* const> positional, PyObject* keyword_names) const {
    if (keyword_names != nullptr || positional.size() != slots_.size() ||
        positional_count_ != slots_.size()) {
      return false;
    }
    return std::ranges::all_of(typed_slots_, [&](std::size_t index) {
      return slots_[index].takes_unconverted(positional[index]);
    });
  }

  nb::dict annotations() const;

  // An `inspect.Signature`, with the function's current `__annotations__`.
  nb::object describe(nb::handle annotations) const;

  int traverse(visitproc visit, void* arg) const;
  void clear_defaults();

 private:
  struct Slot {
    nb::object name;
    const char* annotation;
    Parameter::Kind kind;
    nb::object default_value;
    PyTypeObject* required_type;  // Null if anything will do.
    bool accepts_none;

    // For a slot with a required type.
    bool takes_unconverted(PyObject* value) const {
      return Py_TYPE(value) == required_type || (value == Py_None && accepts_none);
    }
  };

  void bind_keyword(nb::handle name, PyObject* value, BoundArguments& bound) const;
  std::optional<std::size_t> find_parameter(nb::handle name) const;
  void enforce_type(std::size_t index, BoundArguments& bound) const;
  [[noreturn]] void raise_surplus(std::size_t given) const;
  [[noreturn]] void raise_missing(Parameter::Kind kind, BoundArguments& bound) const;

  std::string function_name_;
  const char* return_annotation_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> typed_slots_;  // Those with a required type, so that most calls skip it.
  std::size_t positional_count_ = 0;
  std::optional<std::size_t> var_args_;
  std::optional<std::size_t> var_kwargs_;
};

}  // namespace interop::detail
