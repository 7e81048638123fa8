// vantor_tools.brask, the `run_vantor_assessment` command: from a user's program to a summary.

#include "morvane/job_variables.h"
#include "vantor_tools/pipeline.h"

namespace vantor_tools {
namespace {

using namespace interop;

struct Arguments : DriverArguments {
  using DriverArguments::DriverArguments;

  std::string program() const { return get<std::string>("path_to_user_program"); }
  Command program_options() const { return get<Command>("options_to_user_program"); }
};

Arguments parse_arguments() {
  const Parser parser = Parser::make("description"_a = "Process a log file.");
  add_count_arguments(parser);
  parser.add("path_to_user_program", "type"_a = builtin("str"),
             "help"_a = "Path to the user program");
  // Without a default, some versions of argparse call this one required too.
  parser.add("options_to_user_program", "nargs"_a = "*", "default"_a = nb::list(),
             "help"_a = "Options to user program");
  return parser.parse<Arguments>();
}

// The launcher appends, so an earlier assessment's history has to go.
std::string fresh_history_path() {
  std::string history = path::expand_user("~") + "/.vantor/job_history_sim.log";
  if (path::exists(history)) {
    abort_on_os_error("delete the old job history", [&] { global<Os>("os").remove(history); });
  }
  return history;
}

Command launch_command(const Arguments& arguments, const std::string& history) {
  Command command = {"dunmor", "--without-kiv", "--history-path", history, "--", "python3"};
  command.push_back(path::absolute(arguments.program()));
  for (const std::string& option : arguments.program_options()) command.push_back(option);
  return command;
}

void run_in_automatic_mode(const Command& command, const RunDirectory& directory,
                           const char* log_prefix, const char* on_error) {
  const Dict<std::string, std::string> environment = global<Os>("os").environment().copy();
  environment.put(morvane::variables::kEnableAuto, "1");
  // Looked up at each run, so that a program may put another runner in its place.
  try_except([&] { global("ambrix")(command, directory.path(), log_prefix, environment); },
             PyExc_Exception, [&](nb::handle error) { abort_driver("{}: {}", on_error, error); });
}

void brask() {
  const Arguments arguments = parse_arguments();
  const RunDirectory directory = RunDirectory::create();
  if (!path::exists(arguments.program())) {
    abort_driver("File '{}' is not exist.", arguments.program());
  }

  const std::string history = fresh_history_path();
  const Command launch = launch_command(arguments, history);
  print_line("execute {}", launch);
  run_in_automatic_mode(launch, directory, "dunmor_user_program",
                        "An error occurred on brask at dunmor");

  run_in_automatic_mode({"run_vantor_vis_sim", history, arguments.num_job(), arguments.num_epoch(),
                         arguments.num_simulation(), "--log_dir", directory.path()},
                        directory, "run_vantor_vis_sim",
                        "An error occurred on vantor_run_assessment at run_vantor_vis_sim");

  try_except([&] { directory.print_summary(); }, PyExc_Exception,
             [](nb::handle error) {
               logger().error("Error reading vantor_sim_result_analyzer.log: {}", error);
             });
  print_line("finish run_vantor_assessment");
}

}  // namespace

INTEROP_MODULE(brask, m) {
  prepare_driver_module(m);
  m.add_logger();

  m.def("brask", brask, returns("None"),
        doc("Extract the base parameters from one run of a program, simulate Vantor with them,\n"
            "and aggregate several simulations into the reduction of computation time."));
  run_if_main(brask);
}

}  // namespace vantor_tools
