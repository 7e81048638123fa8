// A method that a class of ours defines in C++, whose body C++ in any module may run itself.
//
// Reaching C++ through the interpreter costs some 700 instructions (the method's lookup, the
// arguments converted to Python and back, their binding), more than many bodies on a scheduler's
// path. A caller that knows the body runs it wherever the interpreter would have called that
// function: what a method call on the object finds is the compiled function of that module and
// name, not a subclass's override, a replaced method or an attribute of the object's own. Anywhere
// else the call goes through the interpreter, to whatever it finds.
//
//   void Device::add_job(std::optional<Bytes> peak, Bytes resident) const {
//     static constinit KnownMethod allocate("gpu_assigner.pendrel", "GPUDevice", "allocate");
//     allocate.call(*this, [&] { predicted::allocate(DeviceFields(*this), peak, resident); },
//                   peak, resident);
//   }
//
// The body must do what the function does with those arguments, and the caller must pass only
// arguments that the function's signature takes as they are (`call_if_accepted` says when). It
// runs in the scope of the module that made the function, as the function would; an error that it
// raises has the same type and text, though its traceback lacks the function's line.
#pragma once

#include "interop/module.h"

namespace interop {

class KnownMethod {
 public:
  consteval KnownMethod(const char* module, const char* owner, AttributeName name)
      : module_(module), owner_(owner), name_(name) {}

  template <class Body, class... Args>
  void call(nb::handle object, Body&& body, const Args&... args) const {
    call_if_accepted(true, object, std::forward<Body>(body), args...);
  }

  // Where `accepted` is false, the function's signature would refuse or convert an argument, and
  // so the call goes through the interpreter, which does that.
  template <class Body, class... Args>
  void call_if_accepted(bool accepted, nb::handle object, Body&& body, const Args&... args) const {
    const auto [method, unbound] = find_method(object);
    if (!unbound) {
      method(args...);
    } else if (accepted && is_known(method)) {
      const detail::ModuleScope scope(detail::defining_module(method).ptr());
      std::forward<Body>(body)();
    } else {
      method(object, args...);
    }
  }

 private:
  struct Found {
    nb::object method;
    bool unbound;  // A function still to be given the object first.
  };
  Found find_method(nb::handle object) const;
  bool is_known(nb::handle function) const;

  const char* module_;
  const char* owner_;
  AttributeName name_;
  // The last function found to be the known one, kept so that the next call compares it alone.
  // Set without a guard, under the interpreter's lock: a guarded static could deadlock.
  mutable PyObject* last_known_ = nullptr;
};

}  // namespace interop
