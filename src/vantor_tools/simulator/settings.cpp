/*
 * Implements the settings object: its defaults, its command-line options and the transfer of
 * parsed values back into its attributes. init() stores the defaults first and then builds the
 * options from them, and parse() later overwrites those attributes. The phase times travel
 * together as one time-data object, which parse() replaces as a whole.
 */
#include "vantor_tools/simulator/settings.h"

#include <algorithm>

namespace vantor_tools {
namespace {

using namespace interop;

constexpr std::int64_t kDummyGpuCount = 1;
// Widened before the shift, because the result, 137438953472, does not fit in 32 bits.
constexpr std::int64_t kDummyGpuMemory = std::int64_t{128} << 30;

nb::tuple to_range(nb::handle range) {
  // The sequence test comes first, so that `len` is not asked of an object that has none.
  if (PySequence_Check(range.ptr()) == 0 || nb::len(range) != 2) {
    raise(PyExc_TypeError, "job_start_time_range must be two numbers, not {!r}", range);
  }
  const List<double> ends(range);
  return nb::make_tuple(ends[0], ends[1]);
}

}  // namespace

nb::object make_time_data(const PerPhase<Distribution>& times) {
  const nb::dict fields;
  for (const PhaseNames& phase : kPhases) {
    fields[mean_field(phase).c_str()] = times[phase.phase].mean;
    fields[stddev_field(phase).c_str()] = times[phase.phase].stddev;
  }
  return defined_class(time_data)(**fields);
}

void SettingsFields::init(nb::handle csvfile, nb::handle start_range, nb::handle time_param,
                          nb::handle scheduler_type) const {
  // Checked before any attribute is set, so a bad range raises while the object is still
  // untouched.
  const nb::tuple range = to_range(start_range);
  super(varnith, *this).attr("__init__")();

  set("_dummy_gpu_device_count", kDummyGpuCount);
  set("_dummy_gpu_device_memory_capacity", kDummyGpuMemory);
  // The analyser finds these two in the printed attribute map only if they are neighbours.
  set("_njob", 1);
  set("_nepoch", 1);
  set("_csvfile", csvfile);
  set("_job_start_time_range", range);
  set("_time_param", time_param);
  set("_scheduler_type", scheduler_type);

  const Parser parser =
      Parser::make("formatter_class"_a = import_from("argparse", "ArgumentDefaultsHelpFormatter"));
  const Parser group = parser.add_group("simulator options");
  set("_parser", parser);
  set("_simulator_parser", group);
  // Has to follow the `set` calls, since the options take their defaults from those attributes.
  add_options(group);
}

void SettingsFields::add_options(const Parser& group) const {
  const nb::object integer = builtin("int");
  const nb::object real = builtin("float");
  group.add("--njob", "type"_a = integer, "default"_a = get("_njob"), "help"_a = "Number of jobs");
  group.add("--nepoch", "type"_a = integer, "default"_a = get("_nepoch"),
            "help"_a = "Number of epochs per job");
  // Has no default, so argparse gives None when the option is absent, and the runner takes that as
  // no table.
  group.add("--csvfile", "type"_a = builtin("str"),
            "help"_a = "Path to the CSV file containing job history.csv");
  group.add("--job-start-time-range", "type"_a = real, "nargs"_a = 2,
            "default"_a = get("_job_start_time_range"),
            "help"_a = "Range of possible start times for jobs (min, max)");

  for (const PhaseNames& phase : kPhases) {
    const List<> defaults(time_of(phase));
    // argparse turns the inner dashes back into underscores for the result: `--a-mean` is stored
    // as `a_mean`, which is the name that parse() looks up.
    group.add(option_for(mean_field(phase)), "type"_a = real, "default"_a = defaults[0],
              "help"_a = format("Mean of {} time distribution", phase.name));
    group.add(option_for(stddev_field(phase)), "type"_a = real, "default"_a = defaults[1],
              "help"_a = format("Standard deviation of {} time distribution", phase.name));
  }
}

void SettingsFields::parse(nb::handle arguments) const {
  // With None the object's own parser reads the command line; otherwise the caller has parsed
  // already, perhaps with options of its own added.
  const Options options =
      arguments.is_none() ? get<Parser>("_parser").parse<Options>() : Options(arguments);
  set("_njob", options.njob());
  set("_nepoch", options.nepoch());
  set("_csvfile", options.csvfile());
  set("_job_start_time_range", options.job_start_time_range());

  PerPhase<Distribution> times;
  for (const PhaseNames& phase : kPhases) {
    times[phase.phase] = {as<double>(options.field(mean_field(phase))),
                          as<double>(options.field(stddev_field(phase)))};
  }
  set("_time_param", make_time_data(times));
}

// The mean comes first and the deviation second; add_options() relies on that order when it picks
// its defaults.
nb::tuple SettingsFields::time_of(const PhaseNames& phase) const {
  const auto times = get<TimeData>("_time_param");
  return nb::make_tuple(times.mean(phase), times.stddev(phase));
}

}  // namespace vantor_tools
