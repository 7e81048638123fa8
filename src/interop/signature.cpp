/*
 * Turns the arguments of a vectorcall into one value for each parameter, or raises the TypeError
 * that says why they do not fit. The constructor lays the declaration out as slots, and `bind`
 * fills a `BoundArguments` in the same order: positional arguments, the containers for surplus
 * ones, keywords, defaults, and last the type checks. Between these steps a null value means "not
 * given yet", so their order matters. The other methods show the slots to `inspect` and to the
 * garbage collector.
 */
#include "interop/signature.h"

#include <algorithm>

#include "interop/errors.h"

namespace interop::detail {
namespace {

using Kind = Parameter::Kind;

constexpr std::string_view kOptional = "Optional[";
constexpr std::string_view kOrNone = " | None";

// Reduces an annotation to its outer type: "Optional[int]" loses its prefix and is cut at the
// bracket, leaving "int", and "list[int] | None" leaves "list". Null means that nothing is
// enforced, as for an empty text, an unknown name or a union such as "int | str".
PyTypeObject* type_required_by(std::string_view annotation) {
  if (annotation.starts_with(kOptional)) annotation.remove_prefix(kOptional.size());
  if (annotation.ends_with(kOrNone)) annotation.remove_suffix(kOrNone.size());
  if (annotation.find('|') != std::string_view::npos) return nullptr;
  const std::string_view name = annotation.substr(0, annotation.find_first_of("[]"));
  if (name == "int") return &PyLong_Type;
  if (name == "float") return &PyFloat_Type;
  if (name == "bool") return &PyBool_Type;
  if (name == "str") return &PyUnicode_Type;
  if (name == "list" || name == "List") return &PyList_Type;
  if (name == "dict" || name == "Dict") return &PyDict_Type;
  if (name == "tuple" || name == "Tuple") return &PyTuple_Type;
  return nullptr;
}

// The value as the required type, or an invalid object if it is not acceptable.
nb::object coerce(PyObject* value, const PyTypeObject* required) {
  // Any object has a truth value, so a bool parameter refuses only one whose truth test raises.
  if (required == &PyBool_Type) return nb::bool_(truth(value));
  // Unlike int() and float(), this does not parse text.
  const bool is_real_number = PyNumber_Check(value) != 0 && PyComplex_Check(value) == 0;
  // A float is truncated here: 2.7 becomes 2.
  if (required == &PyLong_Type && is_real_number) return checked(PyNumber_Long(value));
  if (required == &PyFloat_Type && is_real_number) return checked(PyNumber_Float(value));
  // Strings and containers are never converted, so even an instance of a subclass is refused.
  return {};
}

nb::object tuple_of(std::span<PyObject* const> items) {
  nb::object tuple = checked(PyTuple_New(std::ssize(items)));
  Py_ssize_t index = 0;
  // The macro steals a reference, and the items are only borrowed from the caller.
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple.ptr(), index++, Py_NewRef(item));
  return tuple;
}

const char* plural(std::size_t count) { return count == 1 ? "" : "s"; }

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string enumerate(const std::vector<std::string>& names) {
  // The list must not be empty.
  std::string text = names.front();
  for (std::size_t i = 1; i < names.size(); ++i) {
    text += names.size() > 2 ? ", " : " ";
    if (i + 1 == names.size()) text += "and ";
    text += names[i];
  }
  return text;
}

}  // namespace

BoundArguments::BoundArguments(nb::handle captures)
    : capture_count_(static_cast<std::size_t>(PyTuple_GET_SIZE(captures.ptr()))) {
  // Copied without new references, so the captures' tuple must outlive this object.
  std::copy_n(PySequence_Fast_ITEMS(captures.ptr()), capture_count_, values_.begin());
}

BoundArguments::~BoundArguments() {
  // The entries past the count were never set.
  for (PyObject* value : std::span(owned_).first(owned_count_)) Py_DECREF(value);
}

// The value goes in twice: in `values_` for the call to read, and in `owned_` for the destructor
// to release, which also happens if a later step of the binding raises.
void BoundArguments::own(std::size_t parameter, nb::object value) {
  (*this)[parameter] = owned_[owned_count_++] = value.release().ptr();
}

Signature::Signature(std::string function_name, const Declaration& declaration)
    : function_name_(std::move(function_name)), return_annotation_(declaration.return_annotation) {
  for (const Parameter& parameter : declaration.parameters) {
    // `bind` copies positional arguments straight into the first slots, so ordinary parameters
    // must be declared before the others.
    if (parameter.kind == Kind::kOrdinary) ++positional_count_;
    // The slot is not added yet, so the current size is its index.
    if (parameter.kind == Kind::kVarArgs) var_args_ = slots_.size();
    if (parameter.kind == Kind::kVarKwargs) var_kwargs_ = slots_.size();
    const std::string_view enforced = parameter.enforced != nullptr ? parameter.enforced : "";
    if (type_required_by(enforced) != nullptr) typed_slots_.push_back(slots_.size());
    // A default of None makes None acceptable even where the annotation is plain "int".
    slots_.push_back({
        .name = checked(PyUnicode_InternFromString(parameter.name)),
        .annotation = parameter.annotation,
        .kind = parameter.kind,
        .default_value = parameter.default_value,
        .required_type = type_required_by(enforced),
        .accepts_none = enforced.starts_with(kOptional) || enforced.ends_with(kOrNone) ||
                        parameter.default_value.is_none(),
    });
  }
}

void Signature::bind(std::span<PyObject* const> positional, PyObject* keyword_names,
                     BoundArguments& bound) const {
  const std::size_t taken = std::min(positional.size(), positional_count_);
  PyObject** const values = bound.parameters();
  std::copy_n(positional.begin(), taken, values);
  // The array starts uninitialized, and the steps below rely on null for what was not given.
  std::fill(values + taken, values + slots_.size(), nullptr);
  if (var_args_) bound.own(*var_args_, tuple_of(positional.subspan(taken)));
  if (var_kwargs_) bound.own(*var_kwargs_, nb::dict());

  if (keyword_names != nullptr) {
    // A vectorcall puts the keywords' values right after the positional ones, in the order of
    // their names.
    PyObject* const* value = positional.data() + positional.size();
    for (const nb::handle name : nb::borrow<nb::tuple>(keyword_names)) {
      bind_keyword(name, *value++, bound);
    }
  }
  // Checked after the keywords, so that for `f(a)` the call `f(1, 2, a=3)` reports multiple values
  // for `a`, not a surplus argument.
  if (taken < positional.size() && !var_args_) raise_surplus(positional.size());

  for (std::size_t i = taken; i < slots_.size(); ++i) {
    if (bound[i] == nullptr) bound[i] = slots_[i].default_value.ptr();
    if (bound[i] == nullptr) raise_missing(slots_[i].kind, bound);
  }
  // This comes after the defaults, so they are checked and converted too.
  for (const std::size_t index : typed_slots_) enforce_type(index, bound);
}

void Signature::bind_keyword(nb::handle name, PyObject* value, BoundArguments& bound) const {
  if (const auto index = find_parameter(name)) {
    // Already filled, by position or by an earlier keyword.
    if (bound[*index] != nullptr) {
      raise(PyExc_TypeError, "{}() got multiple values for argument {!r}", function_name_, name);
    }
    bound[*index] = value;
  } else if (var_kwargs_) {
    checked(PyDict_SetItem(bound[*var_kwargs_], name.ptr(), value));
  } else {
    raise(PyExc_TypeError, "{}() got an unexpected keyword argument {!r}", function_name_, name);
  }
}

std::optional<std::size_t> Signature::find_parameter(nb::handle name) const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // A keyword that happens to be spelled like `*args` or `**kwargs` is not that parameter; it
    // belongs in the `**kwargs` dict or is an error. An empty optional equals no index.
    if (i == var_args_ || i == var_kwargs_) continue;
    const nb::handle own_name = slots_[i].name;
    // Interned names usually match by identity; the comparison of text catches equal strings that
    // are separate objects.
    if (name.is(own_name) || PyUnicode_Compare(name.ptr(), own_name.ptr()) == 0) return i;
  }
  return std::nullopt;
}

void Signature::enforce_type(std::size_t index, BoundArguments& bound) const {
  const Slot& slot = slots_[index];
  PyObject* value = bound[index];
  if (slot.takes_unconverted(value)) return;
  nb::object coerced = coerce(value, slot.required_type);
  if (!coerced.is_valid()) {
    raise(PyExc_TypeError, "{}() argument {!r} must be {}, not {}", function_name_, slot.name,
          slot.required_type->tp_name, class_name(value));
  }
  bound.own(index, std::move(coerced));
}

// With three ordinary parameters, one of them with a default, and four arguments, the text reads
// "takes from 2 to 3 positional arguments but 4 were given".
void Signature::raise_surplus(std::size_t given) const {
  const auto required =
      static_cast<std::size_t>(std::ranges::count_if(slots_, [](const Slot& slot) {
        return slot.kind == Kind::kOrdinary && !slot.default_value.is_valid();
      }));
  const std::string accepted =
      required == positional_count_
          ? format("{} positional argument{}", required, plural(required))
          : format("from {} to {} positional arguments", required, positional_count_);
  raise(PyExc_TypeError, "{}() takes {} but {} {} given", function_name_, accepted, given,
        given == 1 ? "was" : "were");
}

void Signature::raise_missing(Kind kind, BoundArguments& bound) const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    // `bind` stops at the first gap, so later slots may still be null although they have a
    // default; those are not missing.
    if (slot.kind == kind && bound[i] == nullptr && !slot.default_value.is_valid()) {
      names.push_back(format("{!r}", slot.name));
    }
  }
  raise(PyExc_TypeError, "{}() missing {} required {} argument{}: {}", function_name_, names.size(),
        kind == Kind::kOrdinary ? "positional" : "keyword-only", plural(names.size()),
        enumerate(names));
}

nb::dict Signature::annotations() const {
  nb::dict annotations;
  for (const Slot& slot : slots_) {
    if (slot.annotation != nullptr) annotations[slot.name] = slot.annotation;
  }
  if (return_annotation_ != nullptr) annotations["return"] = return_annotation_;
  return annotations;
}

// Looks annotations up in the dict passed in, so changes made to it show. `empty` stands for an
// absent default or annotation, since None is a valid value for both.
nb::object Signature::describe(nb::handle annotations) const {
  const nb::object parameter_type = import_from("inspect", "Parameter");
  const nb::object empty = parameter_type.attr("empty");
  const nb::object annotation_of = annotations.attr("get");
  nb::list parameters;
  for (const Slot& slot : slots_) {
    // The kind is passed as a number, so the values of `Kind` must equal those of `inspect`'s
    // parameter kinds.
    parameters.append(
        parameter_type(slot.name, static_cast<int>(slot.kind),
                       "default"_a = slot.default_value.is_valid() ? slot.default_value : empty,
                       "annotation"_a = annotation_of(slot.name, empty)));
  }
  return import_from("inspect", "Signature")(
      parameters, "return_annotation"_a = annotation_of("return", empty));
}

// A default may be any object, even one that refers back to the function; the names are plain
// strings and cannot form a cycle.
int Signature::traverse(visitproc visit, void* arg) const {
  for (const Slot& slot : slots_) Py_VISIT(slot.default_value.ptr());
  return 0;
}

// Breaks such cycles. Afterwards `bind` treats these parameters as required.
void Signature::clear_defaults() {
  for (Slot& slot : slots_) slot.default_value.reset();
}

}  // namespace interop::detail
