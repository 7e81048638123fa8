// vantor_tools.simulator.qistra, the `vantor_simulator` command: runs and logs the simulations.

#include "vantor_tools/command.h"
#include "vantor_tools/simulator/settings.h"

namespace vantor_tools {
namespace {

using namespace interop;

// Gives each device a fresh random uuid and an index from 0 upwards. A count of zero or less gives
// an empty list.
nb::list make_devices(const Settings& settings) {
  nb::list devices;
  for (std::int64_t index = 0; index < settings.device_count(); ++index) {
    devices.append(global("DummyGPUDevice")("Quarnet Vantor Dummy GPU device for Simulator",
                                            format("GPU-{}", global("uuid4")()), index,
                                            settings.device_memory()));
  }
  return devices;
}

struct Arguments : Options {
  using Options::Options;
  std::int64_t nsim() const { return get<std::int64_t>("nsim"); }
};

// A `Simulator`.
struct Simulation : View {
  using View::View;
  // The Python method `qistra` of `Simulator` is bound to the C++ Simulator::run().
  void run() const { call("qistra"); }
};

// The table replaces every phase time, so an option that set one would be lost without a word.
void warn_of_ignored_options(const Settings& settings, const Arguments& arguments) {
  const OptionParser parser = settings.parser();
  std::string ignored;
  for (const PhaseNames& phase : kPhases) {
    for (const std::string& field : {mean_field(phase), stddev_field(phase)}) {
      // Compares values, not what was typed: an option given explicitly with its default value
      // draws no warning.
      if (equal(arguments.field(field), parser.default_of(field))) continue;
      ignored += (ignored.empty() ? "" : ", ") + option_for(field);
    }
  }
  if (ignored.empty()) return;
  logger().warning("the table {} gives the phase times, so these options are ignored: {}",
                   settings.csvfile(), ignored);
}

void qistra() {
  Settings settings(global("Varnith")());
  // Must be added before the arguments are parsed. The settings do not store this count, so it is
  // read from the parsed arguments.
  settings.parser().add("-s", "--nsim", "type"_a = builtin("int"), "default"_a = 1,
                        "help"_a = "Number of simulation");
  const auto arguments = settings.parser().parse<Arguments>();
  settings.parse(arguments);
  const std::int64_t runs = arguments.nsim();
  // Neither None nor an empty path counts as a table.
  if (truth(settings.csvfile())) {
    warn_of_ignored_options(settings, arguments);
    const nb::object frame = global("read_file")(settings.csvfile());
    // The present settings go in as well, so that the counts just parsed survive and only the
    // phase times are replaced.
    settings = Settings(global("create_time_config")(frame, settings));
  }

  // Made once and shared by all runs, so a GPU keeps its uuid from run to run, while each run gets
  // a new scheduler.
  const nb::list devices = make_devices(settings);
  const nb::object clock = global("RealTimeClock")();
  // Printed after the table has been applied, so the log shows the phase times that the runs use;
  // the log analysis takes its means from this line.
  print_line("config:{}", settings.attribute_map());

  for (std::int64_t run = 0; run < runs; ++run) {
    if (!equal(settings.scheduler_type(), nb::str("simple"))) raise(PyExc_NotImplementedError);
    const nb::object scheduler = global("SimpleScheduler")(settings, devices, clock);
    const Simulation simulation(global("Simulator")(settings, scheduler));
    // The header must come before the run's events, because the log analysis credits events to the
    // latest header and reads the number after the '#'.
    print_line("simulation # {}", run);
    simulation.run();
    check_signals();
  }
}

void run_command() { report_failure_as("vantor_simulator", qistra); }

}  // namespace

INTEROP_MODULE(qistra, m) {
  m.import_from("uuid", {"uuid4"});
  m.import_from("gpu_assigner.scheduler", {"RealTimeClock"});
  m.import_from("gpu_assigner.schedulers.simple", {"SimpleScheduler"});
  m.import_from("vantor_tools.simulator.varnith", {"Varnith", "read_file", "create_time_config"});
  m.import_from("vantor_tools.simulator.simulator", {"Simulator", "DummyGPUDevice"});

  m.add_logger();

  m.def("qistra", qistra, returns("None"),
        doc("Run the simulations that the command line asks for, and print their log."));
  m.def("main", run_command, returns("None"),
        doc("Call qistra(), and report bad input in one line."));
  run_if_main(qistra);
}

}  // namespace vantor_tools
