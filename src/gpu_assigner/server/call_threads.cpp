#include "gpu_assigner/server/call_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace gpu_assigner::server {
namespace {

using namespace interop;

// Long enough that a steady stream of calls keeps its threads, short enough that a burst's go.
constexpr double kIdleSeconds = 10;

thread_local bool shedding_load = false;

// A `concurrent.futures.Future`.
struct Future : View {
  using View::View;
  static Future make() { return Future(global("Future")()); }
  // False if the future was cancelled before it could start.
  bool start() const { return call<bool>("set_running_or_notify_cancel"); }
  void set_result(nb::handle result) const { call("set_result", result); }
  void set_exception(nb::handle error) const { call("set_exception", error); }
};

// By the name that this module imports it under, which a test may replace.
Thread daemon(nb::handle target, const nb::tuple& args) {
  return Thread::daemon(global("Thread"), target, args);
}

// The threads, and which of them are idle. The mutex is only ever held for a few steps that call
// nothing in the interpreter, and never while waiting for the GIL, so the two cannot deadlock.
class Pool {
 public:
  explicit Pool(double idle_seconds) : idle_time_(idle_seconds) {}

  enum class Handover : std::uint8_t { kDone, kStartThread, kShutDown };

  // With the GIL. For `kStartThread` the pool counts the new thread already.
  Handover hand_over(nb::object& work) {
    const std::scoped_lock lock(mutex_);
    if (is_shut_down_) return Handover::kShutDown;
    if (idle_.empty()) {
      ++threads_;
      return Handover::kStartThread;
    }
    // The most recently idle, so that the others can time out.
    Idler* idler = idle_.back();
    idle_.pop_back();
    idler->work = work.release().ptr();
    idler->wake.notify_one();
    return Handover::kDone;
  }

  // With the GIL. A refusal is quick, so these do queue, for the one thread that refuses.
  void refuse(nb::object& work) {
    const std::scoped_lock lock(mutex_);
    end_thread();
    refusals_.push_back(work.release().ptr());
    refusal_ready_.notify_one();
  }

  // With the GIL, which it lets go while it waits. Empty once the pool has shut down.
  nb::object next_refusal() {
    PyObject* work = nullptr;
    {
      const nb::gil_scoped_release unlocked;
      std::unique_lock lock(mutex_);
      refusal_ready_.wait(lock, [&] { return !refusals_.empty() || is_shut_down_; });
      if (!refusals_.empty()) {
        work = refusals_.front();
        refusals_.pop_front();
      } else {
        has_refuser_ = false;
        all_ended_.notify_all();
      }
    }
    return nb::steal(work);
  }

  // With the GIL, which it lets go while it waits. Empty when the thread is to end, and then the
  // thread is to `retire`.
  nb::object next_call() {
    Idler me;
    {
      const nb::gil_scoped_release unlocked;
      std::unique_lock lock(mutex_);
      if (!is_shut_down_) {
        idle_.push_back(&me);
        const bool woken = me.wake.wait_for(lock, idle_time_,
                                            [&] { return me.work != nullptr || me.is_dismissed; });
        if (!woken) std::erase(idle_, &me);
      }
    }
    return nb::steal(me.work);
  }

  // With the GIL, on an ending thread, whatever it ends with. It leaves itself to be joined, and
  // joins the threads that ended before it, and only then stops counting, so that a shutdown that
  // has seen the count reach zero finds every thread that is left to join. Counted out even if a
  // step fails, or a shutdown would wait for it for good.
  void retire(std::optional<Thread> thread) {
    const ScopeExit counted_out([this] {
      const std::scoped_lock lock(mutex_);
      end_thread();
    });
    std::vector<Thread> earlier;
    earlier.swap(ended_);
    if (thread) ended_.push_back(std::move(*thread));
    join(earlier);
  }

  // With the GIL, once no thread is counted. Others that shut down at the same time find them all
  // too: joining a thread again returns at once.
  void join_ended() const { join(std::vector<Thread>(ended_)); }

  void shut_down(bool wait) {
    const nb::gil_scoped_release unlocked;
    std::unique_lock lock(mutex_);
    is_shut_down_ = true;
    for (Idler* idler : idle_) {
      idler->is_dismissed = true;
      idler->wake.notify_one();
    }
    idle_.clear();
    refusal_ready_.notify_all();
    if (wait) all_ended_.wait(lock, [&] { return threads_ == 0 && !has_refuser_; });
  }

  std::int64_t thread_count() {
    const std::scoped_lock lock(mutex_);
    return threads_;
  }

  std::int64_t idle_count() {
    const std::scoped_lock lock(mutex_);
    return std::ssize(idle_);
  }

 private:
  // A thread waiting for a call, on its own stack.
  struct Idler {
    std::condition_variable wake;
    // A new reference to the call, once the pool has handed one over.
    PyObject* work = nullptr;
    bool is_dismissed = false;
  };

  void end_thread() {
    if (--threads_ == 0) all_ended_.notify_all();
  }

  static void join(const std::vector<Thread>& threads) {
    for (const Thread& thread : threads) thread.join();
  }

  std::mutex mutex_;
  std::vector<Idler*> idle_;
  std::deque<PyObject*> refusals_;
  // The threads that are ending or have ended, not yet joined. Only touched with the GIL.
  std::vector<Thread> ended_;
  std::condition_variable refusal_ready_;
  bool has_refuser_ = true;
  std::condition_variable all_ended_;
  std::int64_t threads_ = 0;
  bool is_shut_down_ = false;
  std::chrono::duration<double> idle_time_;
};

struct CallThreads : View {
  using View::View;
  Pool& pool() const { return *static_cast<Pool*>(get<nb::capsule>("_pool").data()); }
  void set_pool(double idle_seconds) const {
    set("_pool", nb::capsule(new Pool(idle_seconds),
                             [](void* pool) noexcept { delete static_cast<Pool*>(pool); }));
  }
  // The thread that runs `refuse_calls`.
  Thread refuser() const { return get<Thread>("_refuser"); }
  void set_refuser(const Thread& thread) const { set("_refuser", thread); }
};

// A call is the tuple (future, function, args, kwargs). As ThreadPoolExecutor does, every exception
// is kept in the future.
void run_call(const nb::object& work) {
  const Future future(work[0]);
  if (!future.start()) return;
  const nb::tuple args(work[2]);
  const nb::dict kwargs(work[3]);
  try_except([&] { future.set_result(work[1](*args, **kwargs)); }, PyExc_BaseException,
             [&](nb::handle error) { future.set_exception(error); });
}

void serve_calls(const CallThreads& self, nb::object work) {
  Pool& pool = self.pool();
  std::optional<Thread> thread;
  try_finally(
      [&] {
        thread = Thread::current();
        while (work.is_valid()) {
          run_call(work);
          work = nb::object();
          work = pool.next_call();
        }
      },
      [&] { pool.retire(std::move(thread)); });
}

// A call that finds no thread is still read, which takes the thread that accepts calls, so another
// one, started in advance, answers it: the handler only turns it away.
void refuse_calls(const CallThreads& self) {
  shedding_load = true;
  while (const nb::object work = self.pool().next_refusal()) run_call(work);
}

void init(const CallThreads& self, double idle_seconds) {
  self.set_pool(idle_seconds);
  const Thread refuser =
      daemon(function("_refuse_calls", refuse_calls, arg("executor"), returns("None")),
             nb::make_tuple(self));
  refuser.start();
  self.set_refuser(refuser);
}

// As ThreadPoolExecutor's: with `wait`, every thread has ended once it returns.
void shut_down(const CallThreads& self, bool wait) {
  self.pool().shut_down(wait);
  if (!wait) return;
  self.refuser().join();
  self.pool().join_ended();
}

Future submit(const CallThreads& self, nb::handle function, const nb::tuple& args,
              const nb::dict& kwargs) {
  const Future future = Future::make();
  nb::object work = nb::make_tuple(future, function, args, kwargs);
  switch (self.pool().hand_over(work)) {
    case Pool::Handover::kDone:
      break;
    case Pool::Handover::kShutDown:
      raise(PyExc_RuntimeError, "cannot schedule new futures after shutdown");
    case Pool::Handover::kStartThread: {
      const nb::object target = interop::function("_serve_calls", serve_calls, arg("executor"),
                                                  arg("work", "tuple"), returns("None"));
      try_except([&] { daemon(target, nb::make_tuple(self, work)).start(); }, PyExc_RuntimeError,
                 [&](nb::handle error) {
                   logger().warning("Refused a call for want of a thread ({} running): {}",
                                    self.pool().thread_count() - 1, error);
                   self.pool().refuse(work);
                 });
      break;
    }
  }
  return future;
}

}  // namespace

bool is_shedding_load() { return shedding_load; }

void declare_call_threads() {
  call_threads_class =
      Class("CallThreads", {global("Executor")})
          .doc(
              "Runs each call on an idle thread, or on a new one if none is idle. "
              "A thread that has been idle for idle_seconds ends.")
          .def("__init__", init, arg("idle_seconds", "float") = kIdleSeconds, returns("None"))
          .def("submit", submit, arg("fn"), var_args(), var_kwargs(), returns("Future"))
          .def(
              "shutdown",
              [](const CallThreads& self, bool wait, bool /*cancel_futures*/) {
                shut_down(self, wait);
              },
              arg("wait", "bool") = true, keyword_only("cancel_futures", "bool") = false,
              returns("None"),
              doc("Ends the idle threads, and then each busy one once its call is done. No call "
                  "waits in a queue, so there is none to cancel."))
          .property(
              "thread_count", [](const CallThreads& self) { return self.pool().thread_count(); },
              returns("int"), doc("The threads that run a call or wait for one."))
          .property(
              "idle_thread_count", [](const CallThreads& self) { return self.pool().idle_count(); },
              returns("int"), doc("The threads that wait for a call."))
          .create();
}

}  // namespace gpu_assigner::server
