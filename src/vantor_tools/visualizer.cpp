// vantor_tools.visualizer, the `vantor_visualizer` command: from a job history to its table.

#include "vantor_tools/command.h"
#include "vantor_tools/history_reader.h"
#include "vantor_tools/table_writer.h"

namespace vantor_tools {
namespace {

using namespace interop;

struct Arguments : View {
  using View::View;

  std::string history() const { return get<std::string>("log"); }
  bool all_jobs() const { return get<bool>("all"); }
};

Arguments parse_arguments() {
  const Parser parser = Parser::make("description"_a =
                                         "Measure the phases of the jobs in a job history, and "
                                         "write them to a CSV file beside it.");
  parser.add("log", "help"_a = "Path to the job history (job_history.log)");
  parser.add("-a", "--all", "action"_a = "store_true",
             "help"_a = "Take all jobs in the file, not only the last");
  return parser.parse<Arguments>();
}

void print_statistics(const PhaseStatistics& statistics) {
  print_line("{:<16}{:>8}{:>14}{:>14}", "phase", "count", "mean [s]", "stddev [s]");
  for (const PhaseNames& phase : kPhases) {
    const Statistics& times = statistics[phase.phase];
    print_line("{:<16}{:>8}{:>14.6f}{:>14.6f}", phase.name, times.count(), times.mean(),
               times.stddev());
  }
}

// A simulation of jobs that never use a GPU would only say that sharing one takes no time.
void check_gpu_phase(const std::string& history, const PhaseStatistics& statistics, bool all_jobs) {
  if (statistics[Phase::kMain].count() > 0) return;
  raise(PyExc_ValueError,
        "{}: {} GPU phase (on_device_begin); record an unchanged program with "
        "KIV_ENABLE_AUTO=1",
        history, all_jobs ? "no job has a" : "the last job has no");
}

void visualize(const std::string& history, bool all_jobs) {
  const std::string table = table_path_for(history);
  if (path::exists(table) && path::is_same_file(history, table)) {
    raise(PyExc_ValueError, "the table {} would overwrite the job history {}", table, history);
  }

  std::vector<JobTimeline> jobs = read_history(history);
  if (!all_jobs) jobs.erase(jobs.begin(), jobs.end() - 1);
  PhaseStatistics statistics;
  for (const JobTimeline& job : jobs) job.measure(statistics);
  check_gpu_phase(history, statistics, all_jobs);

  write_table(table, jobs, statistics);
  print_statistics(statistics);
}

void run_command() {
  const Arguments arguments = parse_arguments();
  report_failure_as("vantor_visualizer",
                    [&] { visualize(arguments.history(), arguments.all_jobs()); });
}

}  // namespace

INTEROP_MODULE(visualizer, m) {
  m.import("json");
  configure_logging();
  m.add_logger();

  m.def("main", run_command, returns("None"),
        doc("Turn a job history into the table that the simulator reads."));
}

}  // namespace vantor_tools
