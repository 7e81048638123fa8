// One run of the user's command.
#pragma once

#include <chrono>

#include "morvane/launcher/context.h"

namespace morvane::launcher {

// When the processes that SIGTERM has not ended get SIGKILL.
using Deadline = std::chrono::steady_clock::time_point;

// For processes that get SIGTERM now. A stopped one is continued too, so that it can end by then.
Deadline end_of_grace();

// Brings every deadline forward to now. For a second stop signal.
void cut_grace_short();

// A `subprocess.Popen`.
class Child : public interop::View {
 public:
  using View::View;

  // Besides the standard streams, the child inherits only `status_pipe`.
  static Child start(const Command& command, int status_pipe);

  int pid() const { return get<int>("pid"); }

  // The exit status, or minus the signal that ended the child.
  int wait() const;

  // Whether a signal has ended the child or, as a shell reports it, the child's command.
  bool was_killed() const;

  // Does nothing to a child that has ended.
  void send_signal(int signal_number) const { call("send_signal", signal_number); }

  // Sends SIGTERM, and SIGKILL at the deadline, and reaps the child. Safe in a signal handler
  // that has interrupted `wait`.
  void stop(Deadline deadline) const;
};

// Sends SIGTERM to every process of this job that still runs, SIGKILL to those left at the
// deadline, and waits until all have ended. A shell or a torchrun that is killed leaves its
// workers behind, on GPUs about to be given back.
void stop_stray_processes(Deadline deadline);

// Stops the child and whatever it leaves behind, with one grace period for all.
void stop_all(const Child& child);

// Never returns. Lets a job in automatic mode check whether its GPU has become idle.
void signal_periodically(const Child& child, double interval);

// Seconds between two of those signals, unless the caller asks for another interval.
inline constexpr double kSignalInterval = 1.0;

}  // namespace morvane::launcher
