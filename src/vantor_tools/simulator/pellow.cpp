// vantor_tools.simulator.pellow, the `run_vantor_sim` command: from a table to a summary.

#include "vantor_tools/pipeline.h"

namespace vantor_tools {
namespace {

using namespace interop;

struct Arguments : DriverArguments {
  using DriverArguments::DriverArguments;

  // The path as the user gave it, which is also the one printed at the end; the simulator gets the
  // copy's name instead.
  std::string table() const { return get<std::string>("path_to_csvfile"); }
};

Arguments parse_arguments() {
  const Parser parser =
      Parser::make("description"_a = "Process an Vantor simulation and analyze the result.");
  parser.add("path_to_csvfile", "type"_a = builtin("str"),
             "help"_a = "Path to the result of vantor_visualizer (job_history.csv)");
  add_count_arguments(parser);
  return parser.parse<Arguments>();
}

// Each step needs the one before: the table must be readable before it is copied, the copy must
// exist before the simulation that reads it, and the analysis comes after the simulation whose
// result it summarises.
void pellow() {
  const Arguments arguments = parse_arguments();
  const RunDirectory directory = RunDirectory::create();
  check_readable(arguments.table(), [&](nb::handle) {
    abort_driver("Error: input to vantor_simulator({}) is not found.", arguments.table());
  });

  const std::string copy = directory.copy_in(arguments.table());
  // Only the file name of the copy is handed on, without its directory.
  directory.simulate(path::base_name(copy), arguments,
                     "An error occurred on vantor_run_sim at vantor_simulator.");
  directory.analyse("An error occurred on run_vantor_sim at vantor_sim_result_analyzer.");

  // The counts come from the parsed arguments, not from the analysis, so they show what was asked
  // for.
  print_line("num_job: {}", arguments.num_job());
  print_line("num_epoch: {}", arguments.num_epoch());
  print_line("num_simulation: {}", arguments.num_simulation());
  print_line("path_csv_file: {}", arguments.table());
  print_line("log_dir: {}", directory.path());
  print_line("logfile is put to {}", directory.path());
  print_line("finish pellow");
}

}  // namespace

INTEROP_MODULE(pellow, m) {
  prepare_driver_module(m);
  m.add_logger();

  m.def("pellow", pellow, returns("None"),
        doc("Simulate Vantor with the summarised job history of a program, and aggregate several\n"
            "simulations into the reduction of computation time."));
  // Starts the same function that the module exports above, so both ways in take the same steps.
  run_if_main(pellow);
}

}  // namespace vantor_tools
