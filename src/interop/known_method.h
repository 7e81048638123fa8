// A method that a class of ours defines in C++, whose body C++ in any module may run itself.
//
// Reaching C++ through the interpreter costs some 700 instructions (the method's lookup, the
// arguments converted to Python and back, their binding), more than many bodies on a scheduler's
// path. A caller that knows the body runs it wherever the interpreter would have called that very
// function: the object's class or a base still has it under the name, and the object holds no
// attribute of that name that hides it. Anywhere else, say for a subclass's override or a replaced
// method, the call goes through the interpreter to whatever it finds there.
//
//   void Device::add_job(std::optional<Bytes> peak, Bytes resident) const {
//     static constinit KnownMethod allocate("gpu_assigner.pendrel", "GPUDevice", "allocate");
//     allocate.call(*this, [&] { predicted::allocate(DeviceFields(*this), peak, resident); },
//                   peak, resident);
//   }
//
// The body must do what the function does with those arguments. It runs in the scope of the module
// that made the function, as the function would.
#pragma once

#include "interop/module.h"

namespace interop {

class KnownMethod {
 public:
  consteval KnownMethod(const char* module, const char* owner, AttributeName name)
      : module_name_(module), owner_(owner), name_(name) {}

  template <class Body, class... Args>
  void call(nb::handle object, Body&& body, const Args&... args) const {
    const auto [method, unbound] = find_method(object);
    if (unbound && method.ptr() == function()) {
      const detail::ModuleScope scope(module_);
      std::forward<Body>(body)();
    } else if (unbound) {
      method(object, args...);
    } else {
      method(args...);
    }
  }

 private:
  struct Found {
    nb::object method;
    bool unbound;  // A function still to be given the object first.
  };
  Found find_method(nb::handle object) const;
  // Looked up at the first call and kept for good. None if the class did not hold the function
  // that it defined by then, which no method call finds.
  PyObject* function() const;

  const char* module_name_;
  const char* owner_;
  AttributeName name_;
  // Set lazily rather than by a guarded static: the lookup may let another thread run, which could
  // then wait for the guard while holding the interpreter.
  mutable PyObject* function_ = nullptr;
  mutable PyObject* module_ = nullptr;
};

}  // namespace interop
