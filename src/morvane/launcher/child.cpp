#include "morvane/launcher/child.h"

#include <sys/wait.h>

#include <csignal>
#include <limits>
#include <set>

#include "morvane/launcher/stray_processes.h"

namespace morvane::launcher {

using namespace interop;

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

void Child::stop() const {
  send_signal(SIGTERM);
  if (!get("returncode").is_none()) return;
  // Popen.wait would deadlock on the lock that the interrupted wait holds.
  suppress(PyExc_ChildProcessError, [&] {
    const nb::object os = global("os");
    os.attr("waitid")(os.attr("P_PID"), pid(), WEXITED | WNOWAIT);
    if (call("poll").is_none()) os.attr("waitpid")(pid(), WNOHANG);
  });
}

void stop_stray_processes() {
  constexpr double kPollSeconds = 0.02;
  const nb::object variable = global("ENVKEY_JOB_UUID");
  const std::optional<nb::object> job = environment().find(variable);
  if (!job) return;

  const std::string mark = format("{}={}", variable, *job);
  std::set<pid_t> signalled;
  for (auto strays = processes_started_with(mark); !strays.empty();
       strays = processes_started_with(mark)) {
    for (const pid_t pid : strays) {
      if (signalled.insert(pid).second) kill(pid, SIGTERM);
    }
    global("sleep")(kPollSeconds);
  }
}

void signal_periodically(const Child& child, double interval) {
  while (true) {
    global("sleep")(interval);
    child.send_signal(SIGUSR1);
  }
}

}  // namespace morvane::launcher
