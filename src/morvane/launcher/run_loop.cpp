#include "morvane/launcher/run_loop.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>

#include "morvane/launcher/collector.h"
#include "morvane/launcher/command_line.h"
#include "morvane/launcher/job.h"
#include "morvane/private_paths.h"

namespace morvane::launcher {
namespace {

using namespace interop;

constexpr int kLongestMessage = 128;

bool is_gpu_uuid(const std::string& text) { return truth(global("is_gpu_uuid")(text)); }

std::string current_device() { return environment().at(variables::kGpuId); }

void handle_stop_signals_with(nb::handle handler) {
  for (const int number : {SIGTERM, SIGINT}) set_handler_of_signal(number, handler);
}

// Notes stop signals in the returned list instead of acting on them. Blocking them would not do,
// since a child inherits the signal mask.
List<int> hold_stop_signals() {
  const auto held = List<int>::make();
  handle_stop_signals_with(function(
      "hold_stop_signal",
      [](const List<int>& numbers, int number, nb::handle /*frame*/) { numbers.push_back(number); },
      capture(held), arg("sig_num"), arg("frame")));
  return held;
}

// A `select.poll`.
struct Poll : View {
  using View::View;

  static Poll make() { return Poll(import_from("select", "poll")()); }
  void watch(int descriptor, int events) const { call("register", descriptor, events); }
  // Whether any of the descriptors is ready within that time.
  bool wait(int milliseconds) const { return call<bool>("poll", milliseconds); }
};

// A blocking read would miss two things: a signal that one of gRPC's threads has taken, and the
// death of a child whose forked workers keep the pipe open.
void wait_until_readable(int status_pipe, const Child& child) {
  constexpr int kPollMilliseconds = 200;
  const Poll watch = Poll::make();
  watch.watch(status_pipe, POLLIN);
  while (!watch.wait(kPollMilliseconds)) {
    check_signals();
    if (child.was_killed()) stop_stray_processes(end_of_grace());
  }
}

std::string read_message(int status_pipe, const Child& child) {
  wait_until_readable(status_pipe, child);
  std::string message = global<Os>("os").read_text(status_pipe, kLongestMessage);
  logger().debug("dunmor received: {}", message);
  return message;
}

struct Modes {
  bool automatic;
  bool restart;
};

// A registered job. Every way out of `run` leaves nothing running and nothing booked.
class Launcher {
 public:
  Launcher(Command command, Modes modes, Client client)
      : command_(std::move(command)), modes_(modes), client_(std::move(client)) {}

  void run() {
    try_except([&] { run_until_done(); }, PyExc_BaseException,
               [&](nb::handle error) {
                 // Whatever ends the launcher on purpose has ended the job first.
                 if (!is_instance(error, PyExc_SystemExit)) abandon();
                 throw;
               });
  }

 private:
  void run_until_done() {
    handle_stop_signals_with(make_signal_handler(client_, nb::none()));
    if (!modes_.restart) {
      global("set_all_devices_visible")();
      return run_forever();
    }
    refuse_unsafe_checkpoints();
    if (!obtain_initial_device()) {
      abandon();
      exit_with(1);
    }
    run_forever();
  }

  [[noreturn]] void run_forever() {
    while (true) run_once();
  }

  // Restart mode saves at the first hand-over, so a directory that another user could have swapped
  // is refused before the job can read or write anything there. Otherwise the allocator checks it
  // at its first save or load, and a job that uses none runs wherever it is.
  void refuse_unsafe_checkpoints() const {
    try_except([] { private_paths::checkpoint_directory(checkpoints_directory(), false); },
               PyExc_PermissionError,
               [&](nb::handle error) {
                 logger().error("{}", error);
                 abandon();
                 exit_with(1);
               });
  }

  bool obtain_initial_device() const {
    return truth(global("set_initial_device_with_kiv")("kiv_client"_a = client_));
  }

  void run_once() {
    const int status_pipe = start_child();
    const ScopeExit closing([status_pipe] { close(status_pipe); });
    const std::string message = await_message(status_pipe);

    const std::string last_device = modes_.restart ? current_device() : "";
    const bool is_done = handle_message(message);
    const int status = child_.wait();
    if (child_.was_killed()) stop_stray_processes(end_of_grace());
    if (is_done) finish(status);

    if (modes_.restart && is_gpu_uuid(last_device) && current_device() != last_device) {
      logger().info("`dunmor` will release the current device.");
      client_.release_gpus();
    }
  }

  // Returns the status pipe's read end. A stop signal waits until a handler knows the new child.
  int start_child() {
    const List<int> held = hold_stop_signals();
    const int status_pipe = try_except([&] { return spawn(); }, PyExc_OSError,
                                       [&](nb::handle error) -> int { fail_to_start(error); });
    const nb::object handler = make_signal_handler(client_, child_);
    handle_stop_signals_with(handler);
    if (!held.empty()) {
      if (held.size() > 1) cut_grace_short();
      handler(held.front(), nb::none());
    }
    return status_pipe;
  }

  int spawn() {
    const List<int> ends(global("open_pipe_for_child_write")());
    // With our copy closed, end of file means that every writer has gone.
    const ScopeExit closing([write_end = ends[1]] { close(write_end); });
    child_ = Child::start(command_, ends[1]);
    return ends[0];
  }

  std::string await_message(int status_pipe) const {
    std::string message = read_message(status_pipe, child_);
    if (!modes_.automatic || message != job_state::kJobStart) return message;
    const nb::object signalling = function(
        "signal_periodically",
        [](const Child& child) { signal_periodically(child, kSignalInterval); }, capture(child_));
    Thread::daemon(global("Thread"), signalling, nb::tuple()).start();
    return read_message(status_pipe, child_);
  }

  [[noreturn]] void finish(int status) const {
    if (status != 0) {
      logger().error("Your program has exited with error.");
    } else {
      logger().info("Your program has exited successfully.");
    }
    logger().info("`dunmor` will release the current device before it exits.");
    exit_with(end_job(client_, Checkpoints::kRemove) ? status : 1);
  }

  [[noreturn]] void fail_to_start(nb::handle error) const {
    std::string words;
    for (std::size_t i = 0; i < command_.size(); ++i) words += (i == 0 ? "" : " ") + command_[i];
    logger().error("Error: Failed to execute {}.\n{}", words, RaisedError(error).reason());
    end_job(client_, Checkpoints::kKeep);
    exit_with(1);
  }

  // The launcher failed, not the program, so the program's checkpoints stay.
  void abandon() const {
    if (child_.is_valid()) stop_all(child_);
    end_job(client_, Checkpoints::kKeep);
  }

  Command command_;
  Modes modes_;
  Client client_;
  Child child_;  // Of the latest run; invalid before the first.
};

// A malformed setting is the user's mistake, which its error names in one line. The server's
// address is read here too, so that none is left to fail later.
Modes read_modes() {
  return try_except(
      [] {
        global("get_config_server_addr_port")();
        global("get_config_without_kiv")();
        return Modes{.automatic = truth(global("get_config_enable_auto")()),
                     .restart = truth(global("get_config_use_restart")())};
      },
      PyExc_ValueError,
      [](nb::handle error) -> Modes {
        logger().error("{}", error);
        exit_with(1);
      });
}

Client register_or_exit(nb::handle job_environment) {
  return try_except([&] { return register_job(job_environment).second; }, PyExc_TimeoutError,
                    [](nb::handle error) -> Client {
                      logger().error("{}", error);
                      exit_with(1);
                    });
}

}  // namespace

void launch() {
  // What the launcher has loaded lives as long as it does. Frozen, it is left out of every later
  // collection, the one at exit too, which would otherwise walk through all of gRPC and protobuf.
  Collector::of_this_process().freeze();
  auto [command, job_environment] = parse_command_line();
  const Modes modes = read_modes();
  if (modes.automatic) command.insert(command.begin() + 1, {"-m", "morvane.sorvik_main"});
  if (modes.restart && truth(global("get_config_without_kiv")())) {
    logger().error("--without-kiv cannot be specified with restart mode");
    exit_with(1);
  }
  Launcher(std::move(command), modes, register_or_exit(job_environment)).run();
}

bool handle_message(const std::string& message) {
  if (message == job_state::kJobExit) {
    environment().put(variables::kGpuId, job_state::kAllocCpu);
    environment().put(variables::kJobStatus, job_state::kJobExit);
  } else if (message == job_state::kAllocCpu) {
    environment().put(variables::kGpuId, job_state::kAllocCpu);
  } else if (is_gpu_uuid(message)) {
    logger().info("Will use gpu_uuid: {}", message);
    environment().put(variables::kGpuId, message);
  } else {
    return true;
  }
  return false;
}

}  // namespace morvane::launcher
