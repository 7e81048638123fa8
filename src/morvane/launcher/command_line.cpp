/*
 * Turns the launcher's arguments into the user's command, a job environment and exported
 * variables, using Python's argparse. The command's first word decides which job environment is
 * made. A torchrun command is parsed a second time for its size and rendezvous, yet is returned
 * with all its words. `launch` reads the settings after this, so the exports must be done by then.
 */
#include "morvane/launcher/command_line.h"

namespace morvane::launcher {
namespace {

using namespace interop;

struct Options : View {
  using View::View;
  Command command() const { return get<Command>("args"); }
  bool without_kiv() const { return get<bool>("without_kiv"); }
  nb::object history_path() const { return get("history_path"); }
  nb::object checkpoints_topdir() const { return get("checkpoints_topdir"); }
};

struct TorchrunOptions : View {
  using View::View;
  nb::object nodes() const { return get("nnodes"); }
  // The total over all nodes: 2 nodes with 4 processes each give 8.
  nb::object processes() const { return get("nproc_per_node") * nodes(); }
  // ID 7 and endpoint host:29400 give "7,host:29400"; with neither option given, the result is
  // "none,".
  std::string rendezvous() const { return format("{},{}", get("rdzv_id"), get("rdzv_endpoint")); }
};

Options parse_options() {
  const Parser parser = Parser::make("prog"_a = "dunmor",
                                     "description"_a = "CLI to run your program with Kiv enabled");
  parser.add("--without-kiv", "action"_a = "store_true",
             "help"_a = "Disable GPU scheduling with Kiv (for assessment purpose)");
  parser.add("--history-path", "help"_a = "Path of the job history file");
  parser.add("--checkpoints-topdir",
             "help"_a = "Directory where checkpoint directories for each job are stored");
  // A command word such as `--lr` needs a `--` before the command, or argparse takes it for an
  // option of the launcher.
  parser.add("args", "nargs"_a = "+", "help"_a = "Command to run with Kiv enabled");
  return parser.parse<Options>();
}

TorchrunOptions parse_torchrun_options(const Command& words) {
  const nb::object number = builtin("int");
  const Parser parser = Parser::make("prog"_a = "torchrun", "description"_a = "Run with torchrun");
  parser.add("--nnodes", "type"_a = number, "default"_a = 1, "help"_a = "Number of nodes");
  parser.add("--nproc-per-node", "--nproc_per_node", "type"_a = number, "default"_a = 1,
             "help"_a = "Number of processes per node");
  parser.add("--rdzv-id", "--rdzv_id", "default"_a = "none", "help"_a = "Rendezvous ID");
  parser.add("--rdzv-endpoint", "--rdzv_endpoint", "default"_a = "",
             "help"_a = "Rendezvous endpoint");
  // The script and torchrun's other options are unknown to this parser, and must not end the
  // launcher with a usage error.
  return parser.parse_known<TorchrunOptions>(words);
}

nb::object job_environment_of(const Command& command) {
  // Only the bare word matches: /usr/bin/torchrun gets the generic environment.
  if (command.empty() || command.front() != "torchrun") return global("GenericJobEnvironment")();
  const TorchrunOptions options = parse_torchrun_options({command.begin() + 1, command.end()});
  global("set_distributed_backend")("torchrun");
  return global("TorchrunEnvironment")(
      "nprocs"_a = options.processes(), "nnodes"_a = options.nodes(),
      "job_spec"_a = options.rendezvous(), "nreqs"_a = options.nodes());
}

void export_if_given(const char* variable, const nb::object& value) {
  // An option left out is None, which like an empty string leaves any value already exported in
  // place.
  if (truth(value)) environment().put(variable, as<std::string>(value));
}

}  // namespace

std::pair<Command, nb::object> parse_command_line() {
  const Options options = parse_options();
  const Command command = options.command();
  const nb::object job_environment = job_environment_of(command);
  if (options.without_kiv()) environment().put(variables::kWithoutKiv, "1");
  export_if_given(variables::kHistoryPath, options.history_path());
  export_if_given(variables::kCheckpointsTopdir, options.checkpoints_topdir());
  return {command, job_environment};
}

}  // namespace morvane::launcher
