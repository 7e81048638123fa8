#include "gpu_assigner/server/call_threads.h"

namespace gpu_assigner::server {
namespace {

using namespace interop;

// A `concurrent.futures.Future`.
struct Future : View {
  using View::View;
  static Future make() { return Future(global("Future")()); }
  // False if the future was cancelled before it could start.
  bool start() const { return call<bool>("set_running_or_notify_cancel"); }
  void set_result(nb::handle result) const { call("set_result", result); }
  void set_exception(nb::handle error) const { call("set_exception", error); }
};

// As ThreadPoolExecutor does, every exception is kept in the future.
void run_call(const Future& future, nb::handle function, const nb::tuple& args,
              const nb::dict& kwargs) {
  if (!future.start()) return;
  try_except([&] { future.set_result(function(*args, **kwargs)); }, PyExc_BaseException,
             [&](nb::handle error) { future.set_exception(error); });
}

Future submit(nb::handle /*self*/, nb::handle function, const nb::tuple& args,
              const nb::dict& kwargs) {
  Future future = Future::make();
  global("Thread")("target"_a = global("_run_call"),
                   "args"_a = nb::make_tuple(future, function, args, kwargs))
      .attr("start")();
  return future;
}

}  // namespace

void declare_call_threads(const Module& m) {
  m.def("_run_call", run_call, arg("future"), arg("fn"), arg("args", "tuple"),
        arg("kwargs", "dict"), returns("None"));
  Class("CallThreads", {global("Executor")})
      .doc("Runs each call on a thread of its own, started when the call is submitted.")
      .def("submit", submit, arg("fn"), var_args(), var_kwargs(), returns("Future"))
      .create();
}

}  // namespace gpu_assigner::server
