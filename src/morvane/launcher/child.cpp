#include "morvane/launcher/child.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <set>

#include "morvane/launcher/stray_processes.h"

namespace morvane::launcher {

using namespace interop;

namespace {

constexpr double kPollSeconds = 0.02;

bool is_grace_cut_short = false;

bool is_past(Deadline deadline) {
  return is_grace_cut_short || std::chrono::steady_clock::now() >= deadline;
}

// SIGTERM alone would wait in a stopped process until someone continued it.
void terminate(pid_t pid) {
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);
}

// A second stop signal, taken by the handler of the first, cuts the wait short. One of gRPC's
// threads may take it, and then only a check from this thread runs the handler.
void pause_for_signals() {
  global("sleep")(kPollSeconds);
  check_signals();
}

// Does not reap it.
bool has_ended_by(pid_t pid, Deadline deadline) {
  while (true) {
    siginfo_t info = {};
    if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno == ECHILD) return true;
    } else if (info.si_pid == pid) {
      return true;
    }
    if (is_past(deadline)) return false;
    pause_for_signals();
  }
}

}  // namespace

Deadline end_of_grace() {
  constexpr std::chrono::seconds kGracePeriod{10};
  return std::chrono::steady_clock::now() + kGracePeriod;
}

void cut_grace_short() { is_grace_cut_short = true; }

Child Child::start(const Command& command, int status_pipe) {
  return Child(global("Popen")(command, "pass_fds"_a = nb::make_tuple(status_pipe)));
}

int Child::wait() const {
  // With a timeout Popen polls, and so notices a signal that one of gRPC's threads has taken.
  return call<int>("wait", std::numeric_limits<double>::infinity());
}

bool Child::was_killed() const {
  const int status = call<std::optional<int>>("poll").value_or(0);
  return status < 0 || (status > 128 && status <= 128 + SIGRTMAX);
}

void Child::stop(Deadline deadline) const {
  // Popen.send_signal does nothing to a child that it has reaped, whose number may be reused.
  if (call("poll").is_none()) terminate(pid());
  if (!get("returncode").is_none()) return;
  // Popen.wait would deadlock on the lock that the interrupted wait holds.
  suppress(PyExc_ChildProcessError, [&] {
    const Os os = global<Os>("os");
    if (!has_ended_by(pid(), deadline)) {
      send_signal(SIGKILL);
      os.wait_for_process(pid(), WEXITED | WNOWAIT);
    }
    if (call("poll").is_none()) os.wait_for_child(pid(), WNOHANG);
  });
}

void stop_stray_processes(Deadline deadline) {
  const std::optional<std::string> job = environment().find(variables::kJobUuid);
  if (!job) return;

  const std::string mark = std::string(variables::kJobUuid) + "=" + *job;
  std::set<pid_t> signalled;
  for (auto strays = processes_started_with(mark); !strays.empty();
       strays = processes_started_with(mark)) {
    const bool is_late = is_past(deadline);
    for (const pid_t pid : strays) {
      if (is_late) {
        kill(pid, SIGKILL);
      } else if (signalled.insert(pid).second) {
        terminate(pid);
      }
    }
    pause_for_signals();
  }
}

void stop_all(const Child& child) {
  const Deadline deadline = end_of_grace();
  child.stop(deadline);
  stop_stray_processes(deadline);
}

void signal_periodically(const Child& child, double interval) {
  while (true) {
    global("sleep")(interval);
    child.send_signal(SIGUSR1);
  }
}

}  // namespace morvane::launcher
