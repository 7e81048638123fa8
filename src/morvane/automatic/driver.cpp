// morvane.sorvik_main.driver: what `python -m morvane.sorvik_main` runs.

#include "morvane/automatic/controller.h"
#include "morvane/automatic/program.h"
#include "morvane/job_state.h"

namespace morvane::automatic {
namespace {

using namespace interop;

struct Mode : Controller {
  using Controller::Controller;

  // Loading PyTorch takes seconds, so this comes after every refusal.
  static Mode load(bool is_lending) {
    return Mode(is_lending ? import_from("morvane.sorvik", "SorvikKiv")
                           : import_from("morvane.skellan", "SkellanKiv"));
  }

  void start() const {
    try_except([&] { call("init"); }, PyExc_TimeoutError,
               [](nb::handle error) { fail_command("morvane.sorvik_main: {}", error); });
    call("set_signal_handler");
  }

  void stop(bool is_lending) const {
    // A child that the program forked may leave this way too.
    if (!is_owner()) return;
    try_finally([&] { call("unset_signal_handler"); },
                [&] {
                  // The no-op allocator's `finalize` would leave the phase open.
                  if (!is_lending) check_idle(0);
                  call("finalize");
                });
  }
};

int status_pipe() {
  const auto pipe = as<std::optional<int>>(global("get_inherited_pipeno")());
  if (!pipe) {
    fail_command(
        "morvane.sorvik_main: the status pipe of `dunmor` did not reach this process; start it "
        "with KIV_ENABLE_AUTO=1 dunmor -- python SCRIPT");
  }
  return *pipe;
}

void run_program() {
  if (truth(global("get_config_use_restart")())) {
    fail_command(
        "morvane.sorvik_main: the automatic mode cannot be used with restart mode, since the "
        "program would start over at every release");
  }
  const int pipe = status_pipe();
  const std::vector<std::string> argv = Sys::imported().arguments();
  const Program program({argv.begin() + 1, argv.end()});

  const bool is_lending = !truth(global("get_config_without_kiv")());
  const Mode mode = Mode::load(is_lending);
  mode.start();
  try_finally(
      [&] {
        // From here on the launcher sends signals.
        // The launcher compares it with the same text.
        Os::imported().write(nb::int_(pipe), job_state::kJobStart);
        with(mode.hook().new_mode(), [&] { program.run(); });
      },
      [&] { mode.stop(is_lending); });
}

}  // namespace

INTEROP_MODULE(driver, m) {
  m.import_from("morvane.env", {"STATUS_JOB_START", "get_config_use_restart",
                                "get_config_without_kiv", "get_inherited_pipeno"});
  m.def("main", run_program, returns("None"),
        doc("Run the script or module that the command line names, in the automatic mode."));
}

}  // namespace morvane::automatic
