// What the two torch function modes share.
#pragma once

#include "morvane/frameworks/torch_views.h"

namespace morvane::automatic {

// An intercepted call, whose arguments may be rewritten before it is made.
class TorchCall {
 public:
  TorchCall(nb::handle function, nb::handle args, nb::handle kwargs)
      : function_(function), args_(nb::borrow(args)) {
    if (interop::truth(kwargs)) kwargs_ = interop::as<nb::dict>(kwargs);
  }

  nb::handle function() const { return function_; }
  const nb::tuple& args() const { return args_; }
  // Made when first asked for: most calls have none.
  const nb::dict& kwargs() {
    if (!kwargs_) kwargs_.emplace();
    return *kwargs_;
  }

  nb::object arg(std::size_t position) const {
    if (position >= args_.size()) interop::raise(PyExc_IndexError, "no argument {}", position);
    return nb::borrow(PyTuple_GET_ITEM(args_.ptr(), static_cast<Py_ssize_t>(position)));
  }
  void set_arg(std::size_t position, nb::handle value) {
    nb::list items{nb::handle(args_)};
    items[position] = value;
    args_ = nb::tuple(items);
  }

  // None if the keyword is absent.
  nb::object device_keyword() const {
    return !kwargs_ || kwargs_->empty() ? nb::none() : kwargs_->get("device", nb::none());
  }
  void set_device_keyword(nb::handle device) { kwargs()["device"] = device; }

  nb::object run() const {
    // PyTorch's parser would search even an empty dict for each optional parameter.
    PyObject* keywords = !kwargs_ || kwargs_->empty() ? nullptr : kwargs_->ptr();
    return interop::checked(PyObject_Call(function_.ptr(), args_.ptr(), keywords));
  }

 private:
  nb::handle function_;
  nb::tuple args_;
  std::optional<nb::dict> kwargs_;
};

// The tensor that a tuple or list starts with.
inline std::optional<Tensor> leading_tensor(nb::handle value, nb::handle tensor_type) {
  if (!PyTuple_Check(value.ptr()) && !PyList_Check(value.ptr())) return std::nullopt;
  if (PySequence_Fast_GET_SIZE(value.ptr()) == 0) return std::nullopt;
  const nb::handle first = PySequence_Fast_GET_ITEM(value.ptr(), 0);
  if (!has_type(first, tensor_type)) return std::nullopt;
  return Tensor(first);
}

// Whether a torch call made here would reach the hook. PyTorch takes a mode off the stack while the
// mode runs, and each thread has a stack of its own.
inline bool is_hooked_here() {
  return interop::truth(private_torch("_C._is_torch_function_mode_enabled")());
}

// Marks a run of this module's hook, which has no frame for the signal handler to find. The count
// is for all threads, under the GIL, since the program's threads run the hook too. While one thread
// gives the GPU back, a run on another waits to begin, since its tensors would move under it.
class HookRun {
 public:
  HookRun() {
    if (gate != nullptr && !holds_gate) wait_at_gate();
    follow_the_grants();
    ++count;
  }

  // Each thread has a current CUDA device of its own, and a grant makes only its own thread's the
  // GPU held. Another thread makes its own so, by `follow_grant`, as its next run begins, and a
  // thread that the program starts as it begins.
  static void note_grant() { seen_grants = ++grants; }
  static void follow_the_grants() {
    if (seen_grants == grants || follow_grant == nullptr) return;
    seen_grants = grants;
    follow_grant();
  }
  static inline void (*follow_grant)() = nullptr;
  ~HookRun() { --count; }
  HookRun(const HookRun&) = delete;
  HookRun& operator=(const HookRun&) = delete;

  static bool is_any_under_way() { return count > 0; }

  // Makes a check that may give the GPU back, at the end of a run, if that run is the only one:
  // otherwise another call is still computing, and its tensors must stay where they are.
  template <class Check>
  static void if_the_only_one(Check&& check) {
    if (count != 1) return;
    is_checking = true;
    try {
      check();
    } catch (...) {
      is_checking = false;
      throw;
    }
    is_checking = false;
  }

  // Keeps the runs of other threads from beginning until `open_gate`, unless one is under way
  // already, besides that of a check. This thread holds `lock` meanwhile, and the runs wait for it.
  static bool close_gate(const interop::Lock& lock) {
    if (count != (is_checking ? 1 : 0)) return false;
    gate = lock.ptr();
    holds_gate = true;
    return true;
  }
  static void open_gate() {
    gate = nullptr;
    holds_gate = false;
  }

 private:
  // No Python code runs between taking the lock and counting the run, so the gate cannot close
  // again in between: closing it needs the lock.
  static void wait_at_gate() {
    const interop::Lock lock(nb::borrow(gate));
    lock.lock();
    lock.unlock();
  }

  static inline int count = 0;
  static inline unsigned grants = 0;  // Under the GIL, as the count.
  static inline thread_local unsigned seen_grants = 0;
  // Only the thread of the one run under way can be making its check.
  static inline bool is_checking = false;
  static inline PyObject* gate = nullptr;  // Borrowed: the thread that closed it holds the lock.
  static inline thread_local bool holds_gate = false;
};

template <class Body>
void def_torch_function(interop::Class& mode, Body body, const char* types_annotation) {
  using interop::arg;
  mode.def("__torch_function__", body, arg("func", "Any"), arg("types", types_annotation),
           arg("args", "Any") = nb::tuple(), arg("kwargs", "Any") = nb::none(),
           interop::returns("Any"))
      .static_method("_is_running", HookRun::is_any_under_way, interop::returns("bool"));
}

}  // namespace morvane::automatic
