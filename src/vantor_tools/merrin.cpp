// vantor_tools.merrin, the `run_vantor_vis_sim` command: from a job history to a summary.

#include <algorithm>

#include "vantor_tools/history_reader.h"
#include "vantor_tools/pipeline.h"

namespace vantor_tools {
namespace {

using namespace interop;

struct Arguments : DriverArguments {
  using DriverArguments::DriverArguments;

  std::string history() const { return get<std::string>("path_to_log_of_without_kiv"); }
  std::optional<std::string> log_dir() const { return get<std::optional<std::string>>("log_dir"); }
};

Arguments parse_arguments() {
  const Parser parser = Parser::make("description"_a = "Process a log file.");
  parser.add("path_to_log_of_without_kiv", "type"_a = builtin("str"),
             "help"_a = "Path to the result of Vantor --without-kiv option (job_history.log)");
  add_count_arguments(parser);
  // Without a default, argparse yields None if the option is absent, and log_dir() is then empty.
  parser.add("--log_dir", "type"_a = builtin("str"), "help"_a = "Log directory (optional)");
  return parser.parse<Arguments>();
}

// A given directory must exist already; only the default one is made here.
RunDirectory choose_directory(const std::optional<std::string>& given) {
  if (!given) return RunDirectory::create();
  if (!path::exists(*given)) abort_driver("Cannot be accessed --log_dir: {}", *given);
  return RunDirectory(*given);
}

// Its waits for GPUs would pass for computation, and the prediction for what lending gains.
void warn_if_recorded_while_lending(const std::string& history) {
  // Stays empty if the history cannot be read, and then no warning follows.
  std::vector<JobTimeline> jobs;
  // The visualizer reports what is wrong with the file.
  suppress(nb::make_tuple(nb::handle(PyExc_OSError), nb::handle(PyExc_ValueError)),
           [&] { jobs = read_history(history); });
  // One such job is enough for the warning, and the run goes on after it.
  if (std::ranges::any_of(jobs, &JobTimeline::was_lending)) {
    logger().warning(
        "{} was recorded while lending GPUs: its waits for them count as GPU time; "
        "record it with --without-kiv",
        history);
  }
}

// Each step works on what the one before it left in the directory, so their order is fixed. A step
// that fails ends the driver, and the code after it can count on its success.
void merrin() {
  const Arguments arguments = parse_arguments();
  const RunDirectory directory = choose_directory(arguments.log_dir());
  if (!global<Os>("os").can_read(arguments.history())) {
    abort_driver("Cannot be accessed path_to_log_of_without_kiv: {}", arguments.history());
  }

  warn_if_recorded_while_lending(arguments.history());
  // From here on only the copy is used. Its path is absolute, as the directory's is, so it still
  // holds for commands that run inside the directory.
  const std::string history = directory.copy_in(arguments.history());
  directory.run({"vantor_visualizer", history, "-a"},
                "An error occurred on run_vantor_vis_sim at vantor_visualizer.");

  const std::string table = table_path_for(history);
  // The visualizer's success does not prove that the table is there. Checking it now gives a
  // message that names the table, before the simulator starts.
  check_readable(table, [&](nb::handle error) {
    abort_driver("Input to vantor_simulator({}) is not found.: {}", table, error);
  });
  directory.simulate(table, arguments,
                     "An error occurred on run_vantor_vis_sim at vantor_simulator");
  directory.analyse("An error occurred on run_vantor_vis_sim at vantor_sim_result_analyzer");

  if (!arguments.log_dir()) {
    // The results are complete by now, so a failure to show them is logged and the driver still
    // finishes normally.
    try_except([&] { directory.print_summary(); }, PyExc_Exception,
               [](nb::handle) {
                 logger().exception("An error occurred in reading vantor_sim_result_analyzer.log");
               });
  }
  print_line("finish run_vantor_vis_sim");
}

}  // namespace

INTEROP_MODULE(merrin, m) {
  prepare_driver_module(m);
  // JsonObject::parse finds the decoder through this name in the running module.
  m.import("json");
  m.constant("logger", Logger::named("run_vantor_vis_sim"));

  m.def("merrin", merrin, returns("None"),
        doc("Extract a program's basic parameters from its log files, simulate Vantor with them,\n"
            "and aggregate several simulations into the reduction of computation time."));
  // Comes last, because the driver looks up names that are bound above.
  run_if_main(merrin);
}

}  // namespace vantor_tools
