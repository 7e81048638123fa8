// vantor_tools.simulator.varnith: the simulator's settings, from options or a job-history table.

#include "vantor_tools/command.h"
#include "vantor_tools/simulator/settings.h"
#include "vantor_tools/simulator/table_reader.h"

namespace vantor_tools {
namespace {

using namespace interop;

auto getter(const char* field) {
  return [field](nb::handle self) { return nb::getattr(self, field); };
}

auto integer_getter(const char* field) {
  return [field](nb::handle self) { return nb::int_(nb::getattr(self, field)); };
}

auto setter(const char* field) {
  return [field](nb::handle self, nb::handle value) { nb::setattr(self, field, value); };
}

nb::object default_times() {
  PerPhase<Distribution> times;
  times[Phase::kInit].mean = 1;
  times[Phase::kMain].mean = 5;
  times[Phase::kOnDeviceBegin].mean = 1;
  times[Phase::kPostAndPre].mean = 2;
  times[Phase::kFinalize].mean = 1;
  return make_time_data(times);
}

void declare_time_data() {
  Class data("JobStateTimeData");
  data.doc("Mean and standard deviation of the time that a job spends in each phase.");
  for (const PhaseNames& phase : kPhases) {
    data.annotate(mean_field(phase).c_str(), "float")
        .annotate(stddev_field(phase).c_str(), "float");
  }
  time_data = data.create({global("dataclass")});
}

void declare_settings() {
  Class settings("Varnith", {global("Config")});
  settings.doc("The settings of the scheduling simulator.")
      .def(
          "__init__", &SettingsFields::init, arg("csvfile", "Optional[str]") = nb::none(),
          arg("job_start_time_range", "tuple[float, float]").unchecked() = nb::make_tuple(0.0, 0.0),
          arg("time_param", "JobStateTimeData") = default_times(),
          arg("scheduler_type", "Config.SchedulerType") = "simple", returns("None"))
      .def("parse", &SettingsFields::parse,
           arg("arguments", "Optional[argparse.Namespace]") = nb::none(),
           returns("Optional[Config.Command]"),
           doc("Take the settings from parsed options, or else from the command line."))
      .property("parser", getter("_parser"), returns("argparse.ArgumentParser"))
      .property("dummy_gpu_device_count", integer_getter("_dummy_gpu_device_count"), returns("int"))
      .property("dummy_gpu_device_memory_capacity",
                integer_getter("_dummy_gpu_device_memory_capacity"), returns("int"))
      .property("njob", integer_getter("_njob"), returns("int"))
      .setter("njob", setter("_njob"), arg("value", "int"), returns("None"))
      .property("nepoch", integer_getter("_nepoch"), returns("int"))
      .setter("nepoch", setter("_nepoch"), arg("value", "int"), returns("None"))
      .property("csvfile", getter("_csvfile"), returns("Optional[str]"))
      .property("job_start_time_range", getter("_job_start_time_range"),
                returns("tuple[float, float]"))
      .property("time_param", getter("_time_param"), returns("JobStateTimeData"))
      .setter("time_param", setter("_time_param"), arg("value", "JobStateTimeData"),
              returns("None"));
  for (const PhaseNames& phase : kPhases) {
    settings.property(
        phase.property, [&phase](const SettingsFields& self) { return self.time_of(phase); },
        returns("tuple[float, float]"), doc("The phase's mean and standard deviation."));
  }
  varnith = settings.create();
}

}  // namespace

INTEROP_MODULE(varnith, m) {
  for (const char* name : {"json", "logging", "argparse"}) m.import(name);
  m.import_from("dataclasses", {"dataclass"});
  m.import_from("typing", {"Optional"});
  m.import("pandas", "pd");
  m.import_from("gpu_assigner.config", {"Config"});
  configure_logging();
  m.add_logger();

  declare_time_data();
  declare_settings();
  m.def("read_file", read_table, arg("input_file", "str"), returns("pd.DataFrame"),
        doc("Read a job-history table into rows of metric, function and value."));
  m.def("create_time_config", create_time_config, arg("input_df", "pd.DataFrame"),
        arg("config", "Optional[Varnith]") = nb::none(), returns("Varnith"),
        doc("Store the phase times of a job-history frame in the settings, and print the frame."));
}

}  // namespace vantor_tools
