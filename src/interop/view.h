// Typed views: the one place where the attribute names of a kind of Python object are spelled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "interop/builtins.h"
#include "interop/errors.h"

namespace interop {

namespace detail {
struct InternedName {
  const char* text;
  PyObject* object;
};
inline constexpr std::size_t kNameSlots = 1024;
// By the literal's address. Only touched under the GIL.
extern std::array<InternedName, kNameSlots> interned_names;
inline std::size_t name_slot(const char* text) {
  constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(text) * kSpread) >> 54);
}
static_assert(kNameSlots == std::size_t{1} << (64 - 54));
nb::handle intern_name(const char* text);

// A keyword argument (`"name"_a = value`) or a `*` or `**` expansion, from which nanobind builds a
// call. The expansions are known by the types that nanobind's operators give them.
template <class T>
inline constexpr bool kIsCallSyntax =
    std::same_as<T, nb::arg_v> || std::same_as<T, decltype(*std::declval<nb::handle>())> ||
    std::same_as<T, decltype(**std::declval<nb::handle>())>;
static_assert(kIsCallSyntax<decltype(nb::arg("name") = 0)>,
              "nanobind writes a keyword argument as a type not named here");

// What `PyObject_SetAttr` does, for a name that is an interned str already: it would check and
// intern the name again at every use. Reads keep to `PyObject_GetAttr`, which also tells a failed
// lookup's AttributeError its name and object, for the hint at a misspelt name.
inline int set_attribute(PyObject* object, PyObject* name, PyObject* value) {
  const setattrofunc set = Py_TYPE(object)->tp_setattro;
  return set != nullptr ? set(object, name, value) : PyObject_SetAttr(object, name, value);
}
}  // namespace detail

// The name of an attribute, written as a literal. Its Python string is made once, at its first
// use, and found again by the literal's address: a literal stays as it is, so no text is compared.
class AttributeName {
 public:
  template <std::size_t N>
  // NOLINTNEXTLINE(google-explicit-constructor): written as a plain literal at every use.
  consteval AttributeName(const char (&text)[N]) : text_(text) {}

  const char* text() const { return text_; }
  // Interned, and kept until the process ends.
  nb::handle object() const {
    const detail::InternedName& cached = detail::interned_names[detail::name_slot(text_)];
    return cached.text == text_ ? cached.object : detail::intern_name(text_);
  }

 private:
  const char* text_;
};

// A view owns a reference and checks nothing: any object with the right attributes will do, so
// subclasses and stand-ins work. Like a pointer, a const view may still change its object.
// Do not give a view a method named `release` or `ptr`: nanobind calls those.
//
//   struct Device : View {
//     using View::View;
//     std::string uuid() const { return get<std::string>("uuid"); }
//     void add_job(std::int64_t memory) const { call("add_job", memory); }
//   };
class View : public nb::object {
 public:
  using nb::object::object;
  explicit View(nb::handle object) : nb::object(nb::borrow(object)) {}

 protected:
  template <class T = nb::object>
  T get(AttributeName name) const {
    return as<T>(checked(PyObject_GetAttr(ptr(), name.object().ptr())));
  }

  template <class T>
  void set(AttributeName name, T&& value) const {
    const nb::object converted = to_python(std::forward<T>(value));
    checked(detail::set_attribute(ptr(), name.object().ptr(), converted.ptr()));
  }

  // Calls a method. Keywords are written `"name"_a = value`.
  template <class Result = nb::object, class... Args>
  Result call(AttributeName name, Args&&... args) const {
    if constexpr ((detail::kIsCallSyntax<std::remove_cvref_t<Args>> || ...)) {
      return as<Result>(attr(name.object())(std::forward<Args>(args)...));
    } else {
      // Straight to the interpreter, which calls a method it finds on the class unbound.
      const std::array<nb::object, sizeof...(Args)> values = {
          to_python(std::forward<Args>(args))...};
      std::array<PyObject*, sizeof...(Args) + 1> stack = {ptr()};
      for (std::size_t i = 0; i < values.size(); ++i) stack[i + 1] = values[i].ptr();
      return as<Result>(checked(
          PyObject_VectorcallMethod(name.object().ptr(), stack.data(), stack.size(), nullptr)));
    }
  }
};

// Anything that a `for` statement takes, with items of type T.
template <class T = nb::object>
class Iterable : public View {
 public:
  using View::View;

  class Iterator {
   public:
    explicit Iterator(nb::handle iterable) : iterator_(checked(PyObject_GetIter(iterable.ptr()))) {
      ++*this;
    }
    T operator*() const { return as<T>(item_); }
    Iterator& operator++() {
      item_ = nb::steal(PyIter_Next(iterator_.ptr()));
      if (!item_.is_valid() && PyErr_Occurred() != nullptr) throw nb::python_error();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return !item_.is_valid(); }

   private:
    nb::object iterator_;
    nb::object item_;
  };

  Iterator begin() const { return Iterator(*this); }
  std::default_sentinel_t end() const { return {}; }
  std::vector<T> to_vector() const { return as<std::vector<T>>(*this); }
};

template <class T = nb::object>
class Collection : public Iterable<T> {
 public:
  using Iterable<T>::Iterable;

  std::int64_t size() const { return static_cast<std::int64_t>(nb::len(*this)); }
  bool empty() const { return size() == 0; }
  bool contains(const T& item) const { return interop::contains(*this, to_python(item)); }
  void clear() const { this->call("clear"); }
};

// A list, or any other sequence. Negative indexes count from the end.
template <class T = nb::object>
class List : public Collection<T> {
 public:
  using Collection<T>::Collection;

  static List make() { return List(nb::list()); }
  static List copy_of(nb::handle items) { return List(checked(PySequence_List(items.ptr()))); }

  T operator[](std::int64_t index) const {
    // A plain list is read in place, since its items lie on hot paths. Out of range, the
    // interpreter raises as usual.
    if (PyList_CheckExact(this->ptr())) {
      const std::int64_t size = PyList_GET_SIZE(this->ptr());
      const std::int64_t position = index < 0 ? index + size : index;
      if (position >= 0 && position < size) {
        // Held, as converting it could run code that changes the list.
        return as<T>(nb::borrow(PyList_GET_ITEM(this->ptr(), position)));
      }
    }
    return as<T>(checked(PyObject_GetItem(this->ptr(), to_python(index).ptr())));
  }
  void put(std::int64_t index, const T& item) const {
    checked(PyObject_SetItem(this->ptr(), to_python(index).ptr(), to_python(item).ptr()));
  }
  T front() const { return (*this)[0]; }
  T back() const { return (*this)[-1]; }
  void push_back(const T& item) const {
    if (PyList_CheckExact(this->ptr())) {
      checked(PyList_Append(this->ptr(), to_python(item).ptr()));
    } else {
      this->call("append", item);
    }
  }
  // A plain list is changed in place, as on the hot paths of the policies.
  T pop_back() const {
    if (!PyList_CheckExact(this->ptr())) return this->template call<T>("pop");
    const Py_ssize_t size = PyList_GET_SIZE(this->ptr());
    if (size == 0) raise(PyExc_IndexError, "pop from empty list");
    nb::object last = nb::borrow(PyList_GET_ITEM(this->ptr(), size - 1));
    checked(PyList_SetSlice(this->ptr(), size - 1, size, nullptr));
    return as<T>(std::move(last));
  }
  void extend(nb::handle items) const {
    // A slice assignment takes all the items or none, as `extend` does for a list or tuple.
    if (!PyList_CheckExact(this->ptr()) ||
        (!PyList_CheckExact(items.ptr()) && !PyTuple_CheckExact(items.ptr()))) {
      this->call("extend", items);
      return;
    }
    const Py_ssize_t size = PyList_GET_SIZE(this->ptr());
    checked(PyList_SetSlice(this->ptr(), size, size, items.ptr()));
  }
  void remove(const T& item) const { this->call("remove", item); }
  void insert(std::int64_t index, const T& item) const { this->call("insert", index, item); }
};

namespace detail {
// `collections.deque` and two of its own methods, found at the first use and kept for good.
struct DequeType {
  PyObject* type;
  PyObject* append;
  PyObject* popleft;
};
const DequeType& deque_type();
}  // namespace detail

// A `collections.deque`. An exact one has its own methods called without looking them up, since
// they cannot be replaced.
template <class T = nb::object>
class Deque : public List<T> {
 public:
  using List<T>::List;

  void push_back(const T& item) const {
    const detail::DequeType& deque = detail::deque_type();
    if (!this->is_exact(deque)) {
      List<T>::push_back(item);
      return;
    }
    const nb::object value = to_python(item);
    const std::array<PyObject*, 2> arguments = {this->ptr(), value.ptr()};
    checked(PyObject_Vectorcall(deque.append, arguments.data(), arguments.size(), nullptr));
  }
  T pop_front() const {
    const detail::DequeType& deque = detail::deque_type();
    if (!this->is_exact(deque)) return this->template call<T>("popleft");
    PyObject* const self = this->ptr();
    return as<T>(checked(PyObject_Vectorcall(deque.popleft, &self, 1, nullptr)));
  }

  static Deque make() { return copy_of(nb::tuple()); }
  static Deque copy_of(nb::handle items) {
    return Deque(import_from("collections", "deque")(items));
  }

 private:
  bool is_exact(const detail::DequeType& deque) const {
    return reinterpret_cast<PyObject*>(Py_TYPE(this->ptr())) == deque.type;
  }
};

// A dict, or any other mapping. Iterating gives the keys.
template <class Key = nb::object, class Value = nb::object>
class Dict : public Collection<Key> {
 public:
  using Collection<Key>::Collection;

  static Dict make() { return Dict(nb::dict()); }
  // A plain dict with the same items.
  Dict copy() const { return Dict(this->call("copy")); }

  // Raises KeyError for a missing key.
  Value at(const Key& key) const {
    return as<Value>(checked(PyObject_GetItem(this->ptr(), to_python(key).ptr())));
  }
  std::optional<Value> find(const Key& key) const {
    if (!this->contains(key)) return std::nullopt;
    return at(key);
  }
  void put(const Key& key, const Value& value) const {
    checked(PyObject_SetItem(this->ptr(), to_python(key).ptr(), to_python(value).ptr()));
  }
  // A missing key is no error.
  void erase(const Key& key) const { this->call("pop", key, nb::none()); }
  void update(nb::handle other) const { this->call("update", other); }

  // Live views, as `keys()` and `values()` give them.
  Iterable<Key> keys() const { return this->template call<Iterable<Key>>("keys"); }
  Iterable<Value> values() const { return this->template call<Iterable<Value>>("values"); }

  // A snapshot, so the mapping may change during the loop.
  std::vector<std::pair<Key, Value>> items() const {
    std::vector<std::pair<Key, Value>> items;
    for (const List<>& item : this->template call<Iterable<List<>>>("items")) {
      items.emplace_back(as<Key>(item[0]), as<Value>(item[1]));
    }
    return items;
  }
};

// A `logging.Logger`. Messages take `{}` placeholders, as `format` does.
class Logger : public View {
 public:
  using View::View;

  static Logger named(const std::string& name) {
    return Logger(import("logging").attr("getLogger")(name));
  }

  template <class... Args>
  void debug(const char* pattern, const Args&... args) const {
    // Debug lines lie on hot paths and are mostly off.
    constexpr int kDebug = 10;
    if (call<bool>("isEnabledFor", kDebug)) call("debug", interop::format(pattern, args...));
  }
  template <class... Args>
  void info(const char* pattern, const Args&... args) const {
    call("info", interop::format(pattern, args...));
  }
  template <class... Args>
  void warning(const char* pattern, const Args&... args) const {
    call("warning", interop::format(pattern, args...));
  }
  template <class... Args>
  void error(const char* pattern, const Args&... args) const {
    call("error", interop::format(pattern, args...));
  }
  // An error, with the traceback of the exception being handled.
  void exception(const char* message) const { call("exception", message); }
  void add_handler(nb::handle handler) const { call("addHandler", handler); }
  void set_level(nb::handle level) const { call("setLevel", level); }
};

}  // namespace interop
