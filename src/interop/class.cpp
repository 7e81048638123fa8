/*
 * Collects a class's parts in a namespace and then has the metaclass build it. The constructor
 * reserves a slot in the module's list of classes, `create` fills it, and `defined_class` reads it
 * when a method calls `super`. So a method can hold the handle before its class exists.
 */
#include "interop/class.h"

#include "interop/errors.h"
#include "interop/module.h"

namespace interop {

using detail::defined_classes;

Class::Class(const char* name, std::initializer_list<nb::handle> bases)
    : name_(name), handle_(detail::reserve_class()) {
  nb::list listed;
  for (const nb::handle base : bases) listed.append(base);
  bases_ = nb::tuple(listed);

  // Picks the metaclass that suits all bases, such as `ABCMeta` for `ABC`, and lets it supply the
  // namespace.
  const List<> prepared(import_from("types", "prepare_class")(name, bases_));
  metaclass_ = prepared[0];
  namespace_ = prepared[1];
  attribute("__module__", global("__name__"));
  attribute("__qualname__", name);
}

Class& Class::annotate(const char* name, const char* annotation) {
  namespace_.attr("setdefault")("__annotations__", nb::dict())[name] = annotation;
  return *this;
}

ClassHandle Class::create(std::initializer_list<nb::handle> decorators) const {
  nb::object result = metaclass_(name_, bases_, namespace_);
  // Stored before the decorators run, so that `super` already works if one of them calls a method,
  // and keeps naming the undecorated class.
  List<>(defined_classes()).put(static_cast<std::int64_t>(handle_.position_), result);
  // Applied from last to first: {a, b} gives a(b(class)).
  for (auto decorator = std::rbegin(decorators); decorator != std::rend(decorators); ++decorator) {
    result = (*decorator)(result);
  }
  set_global(name_, result);
  return handle_;
}

Class& Class::put(const char* name, nb::handle value) {
  namespace_[name] = value;
  return *this;
}

Class& Class::wrap(const char* name, const char* descriptor, nb::handle function) {
  return put(name, builtin(descriptor)(function));
}

Class& Class::add_setter(const char* name, nb::handle function) {
  // The property must already be in the namespace. `setter` returns a new property, which replaces
  // it.
  return put(name, namespace_[name].attr("setter")(function));
}

nb::object defined_class(ClassHandle handle) {
  const List<> classes(defined_classes());
  const auto position = static_cast<std::int64_t>(handle.position_);
  // A slot that is missing or still None belongs to a class not created yet.
  if (handle.position_ == ClassHandle::kNone || position >= classes.size() ||
      classes[position].is_none()) {
    raise(PyExc_SystemError, "{!r} has not created this class", detail::this_module());
  }
  return classes[position];
}

nb::object super(ClassHandle handle, nb::handle self) { return super(defined_class(handle), self); }

nb::object super(nb::handle type, nb::handle self) { return nb::handle(&PySuper_Type)(type, self); }

}  // namespace interop
