#include "morvane/automatic/signal_handling.h"

#include <csignal>

namespace morvane::automatic {
namespace {

using namespace interop;

void handle_signal(const Controller& cls, double timeout, int number, nb::handle /*frame*/) {
  logger().debug("Received {}.", signal_name(number));
  assert_that(truth(cls.allocator()));
  const bool is_inside_call = cls.hook().is_running();

  // Waiting would deadlock: whoever holds the lock is the code that this signal interrupted.
  const Lock lock = cls.signal_lock();
  if (!lock.try_lock()) {
    cls.set_pending_timeout(timeout);
    logger().debug("Signal handling skipped");
    return;
  }
  try_finally([&] { is_inside_call ? cls.set_pending_timeout(timeout) : cls.check_idle(timeout); },
              [&] { lock.unlock(); });
  logger().debug("Signal handling done");
}

}  // namespace

nb::object make_signal_handler(const Controller& cls, double timeout) {
  return function("SorvikKiv._signal_handler.<locals>.handler", handle_signal, capture(cls),
                  capture(to_python(timeout)), arg("sig_num", "int"),
                  arg("frame", "Optional[FrameType]"), returns("None"));
}

void set_signal_handler(const Controller& cls) {
  set_handler_of_signal(SIGUSR1, cls.new_signal_handler());
}

void unset_signal_handler(const Controller& cls) {
  // Ignoring outlasts the interpreter's shutdown, which resets a handler to the deadly default.
  ignore_signal(SIGUSR1);
  cls.signal_lock().lock();
}

}  // namespace morvane::automatic
