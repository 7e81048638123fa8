// vantor_tools.simulator.tolsar, the `vantor_sim_result_analyzer` command.

#include "vantor_tools/command.h"
#include "vantor_tools/simulator/log_analysis.h"

namespace vantor_tools {
namespace {

using namespace interop;

struct Arguments : View {
  using View::View;
  std::string log_file() const { return get<std::string>("log_file"); }
};

void run_command() {
  const Parser parser = Parser::make("description"_a = "analyze simulation result.");
  parser.add("log_file", "help"_a = "log file obtained by simulator");
  const std::string log = parser.parse<Arguments>().log_file();
  report_failure_as("vantor_sim_result_analyzer", [&] { summarise_log(log); });
}

void declare_simulation_data() {
  Class data("SimulationData");
  data.doc("What the log tells of one simulation run.").annotate("simulation_number", "int");
  for (const char* time : {"start_time", "end_time"}) {
    data.annotate(time, "Optional[float]").attribute(time, nb::none());
  }
  for (const char* per_gpu : {"gpu_time", "overhead_time"}) {
    data.annotate(per_gpu, "dict[str, float]")
        .attribute(per_gpu, global("field")("default_factory"_a = builtin("dict")));
  }
  simulation_data = data.create({global("dataclass")});
}

}  // namespace

INTEROP_MODULE(tolsar, m) {
  m.doc(R"(Aggregates and summarises the computation time and the GPU utilisation rate of a user's
program run under Vantor, over the results of several simulations.

Usage:
    vantor_sim_result_analyzer path_to_logfile

Example output:
    num_job: 2
    num_epoch: 2
    num_simulation: 2
    total_time: mean: 259.44, median: 259.44, std: 69.90
    gpu_time: mean: 165.20, median: 165.20, std: 89.45
    gpu_util_rate: mean: 0.61, median: 0.61, std: 0.18
)");
  for (const char* name : {"re", "json", "argparse"}) m.import(name);
  m.import("pandas", "pd");
  m.import_from("typing", {"Optional"});
  m.import_from("dataclasses", {"dataclass", "field"});

  declare_simulation_data();
  m.def("main", run_command, returns("None"), doc("Print the summary of a simulation log."));
}

}  // namespace vantor_tools
