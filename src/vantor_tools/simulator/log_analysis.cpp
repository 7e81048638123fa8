/*
 * Turns a printed simulation log into statistics over its runs. Each line passes through
 * Analysis::read_line(), which drops noise, takes counts and phase means from a settings line,
 * opens a run at a header and reads the rest as JSON events. An event is credited to the run
 * opened last, so the order of lines matters, and one that precedes the first header is dropped.
 * The totals build up in the Python run objects, and the summary is computed from them after the
 * last line.
 */
#include "vantor_tools/simulator/log_analysis.h"

#include <algorithm>
#include <limits>

#include "vantor_tools/command.h"
#include "vantor_tools/json_line.h"
#include "vantor_tools/pandas_views.h"
#include "vantor_tools/phases.h"

namespace vantor_tools {
namespace {

using namespace interop;

// A `re.Match`.
struct Match : View {
  using View::View;
  nb::object group(int number) const { return call("group", number); }
};

// The module `re`, as the module has bound it.
struct Re : View {
  using View::View;
  // None where the pattern is not found.
  Match search(const char* pattern, nb::handle text) const {
    return call<Match>("search", pattern, text);
  }
  // The groups of each match.
  List<nb::tuple> find_all(const char* pattern, nb::handle text) const {
    // `findall` yields tuples only for a pattern with two or more groups; with a single group it
    // yields plain strings, which would not fit this list's type.
    return call<List<nb::tuple>>("findall", pattern, text);
  }
};

Re re() { return global<Re>("re"); }

// A `SimulationData`.
class Run : public View {
 public:
  using View::View;

  // Keeps the earliest start. While none is set, `value_or(time)` compares the time with itself,
  // so the first one is stored; starts at 5, 3 and 8 leave 3.
  void note_start(double time) const {
    set("start_time", std::min(time, get<Time>("start_time").value_or(time)));
  }
  void note_end(double time) const {
    set("end_time", std::max(time, get<Time>("end_time").value_or(time)));
  }
  // The two totals stay apart, so gpu_time() and the utilisation do not include the overhead.
  void note_gpu_use(const std::string& uuid, double main, double overhead) const {
    add(get<PerGpu>("gpu_time"), uuid, main);
    add(get<PerGpu>("overhead_time"), uuid, overhead);
  }

  // An unset time counts as 0, so a run without any events has a total of 0, which utilisation()
  // must test for before it divides.
  double total_time() const {
    return get<Time>("end_time").value_or(0) - get<Time>("start_time").value_or(0);
  }
  // Adds up over the devices: two GPUs busy for 3 each give 6, so in a run of length 4 the
  // utilisation is 1.5, not a share of one.
  double gpu_time() const {
    double sum = 0;
    for (const double time : get<PerGpu>("gpu_time").values()) sum += time;
    return sum;
  }
  double utilisation() const {
    // Nan marks a run without a length; statistics() leaves such values out, so they do not
    // distort the mean.
    if (total_time() == 0) return std::numeric_limits<double>::quiet_NaN();
    return gpu_time() / total_time();
  }

 private:
  using Time = std::optional<double>;
  using PerGpu = Dict<std::string, double>;

  static void add(const PerGpu& times, const std::string& uuid, double time) {
    times.put(uuid, times.find(uuid).value_or(0) + time);
  }
};

// The table line, and what warnings and logging write when they share the file.
bool is_skipped(std::string_view line) {
  // Python puts the file and line number in front of a warning's category and may print the source
  // line below it, so these words are sought anywhere in the line and not just at its start.
  const auto holds = [&](const char* word) { return line.find(word) != std::string_view::npos; };
  return holds("RuntimeWarning") || holds("warnings.warn") || holds("UserWarning") ||
         line.starts_with("WARNING") || line.starts_with("INFO") || line.starts_with("csvfile");
}

class Analysis {
 public:
  void read_line(nb::handle line) {
    const auto text = as<std::string>(line);
    if (is_skipped(text)) return;
    // Only the prefix decides. Whatever matches neither prefix must be a JSON event, so a new kind
    // of plain line in the log needs a case here or in is_skipped().
    if (text.starts_with("config")) {
      read_settings(line);
    } else if (text.starts_with("simulation")) {
      open_run(text);
    } else {
      read_event(JsonObject::parse(line));
    }
  }

  std::string summary() const {
    return format(
        "num_job: {}\nnum_epoch: {}\nnum_simulation: {}\n"
        "total_time: {}\ngpu_time: {}\ngpu_util_rate: {}{}",
        jobs_, epochs_, runs_.size(), statistics(&Run::total_time), statistics(&Run::gpu_time),
        statistics(&Run::utilisation),
        has_means_ ? format("\none_job_alone_time: {:.2f}", one_job_alone()) : std::string());
  }

 private:
  void read_settings(nb::handle line) {
    // Matches only if the two attributes are printed side by side in this order, which is the
    // order in which SettingsFields::init() sets them. Without a match the line is ignored and
    // both counts keep their values.
    const Match match = re().search(R"('_njob': (\d+), '_nepoch': (\d+))", line);
    if (match.is_none()) return;
    jobs_ = nb::int_(match.group(1));
    epochs_ = nb::int_(match.group(2));
    read_phase_means(line);
  }

  // The settings line holds the phases' statistics in their printed form.
  void read_phase_means(nb::handle line) {
    // A value runs up to the next comma or closing bracket: `a_b_mean=1.5, a_b_stddev=0.2` gives
    // the one pair ("a_b", "1.5"). Since `\w+` takes in underscores, the name is captured whole
    // and can be compared for equality below.
    for (const nb::tuple& pair : re().find_all(R"((\w+)_mean=([^,)]+))", line)) {
      const auto name = as<std::string>(pair[0]);
      for (const PhaseNames& phase : kPhases) {
        if (name != phase.name) continue;
        means_[phase.phase] =
            try_except([&] { return as<double>(builtin("float")(pair[1])); }, PyExc_ValueError,
                       [&](nb::handle) -> double {
                         raise(PyExc_ValueError, "{}_mean is not a number: {!r}", name, pair[1]);
                       });
        has_means_ = true;
      }
    }
  }

  // What one job of the set epochs takes alone, by the phases' means: the figure that JOBS jobs
  // without lending take JOBS times.
  double one_job_alone() const {
    const auto epochs = static_cast<double>(as<std::int64_t>(epochs_));
    double once = 0;
    for (const Phase phase : {Phase::kBeforeInit, Phase::kInit, Phase::kPreproc, Phase::kPostproc,
                              Phase::kFinalize, Phase::kAfterFinalize}) {
      once += means_[phase];
    }
    const double epoch =
        means_[Phase::kOnDeviceBegin] + means_[Phase::kMain] + means_[Phase::kOnDeviceEnd];
    // The gap between epochs occurs once less than the epochs do, and `max` keeps zero epochs from
    // subtracting one. With 10 for the single phases, 5 per epoch, a gap of 2 and 3 epochs, the
    // result is 10 + 15 + 4 = 29.
    return once + epochs * epoch + std::max(0.0, epochs - 1) * means_[Phase::kPostAndPre];
  }

  // The number lies between the first '#' and the next one, if any.
  void open_run(const std::string& line) {
    const std::size_t start = line.find('#');
    if (start == std::string::npos) {
      raise(PyExc_ValueError, "a run header without '#': {!r}", trimmed(line));
    }
    // Without a second '#', `find` gives npos and the length becomes huge, which `substr` cuts to
    // the end of the line. "simulation # 3\n" leaves " 3\n", and Python's `int` ignores the blanks
    // around the digit.
    const std::string piece = line.substr(start + 1, line.find('#', start + 1) - start - 1);
    const nb::object number = try_except(
        [&] { return builtin("int")(piece); }, PyExc_ValueError,
        [&](nb::handle) -> nb::object {
          raise(PyExc_ValueError, "the run number {!r} is not a whole number", trimmed(piece));
        });
    runs_.emplace_back(defined_class(simulation_data)(number));
  }

  void read_event(const JsonObject& event) const {
    const double time = event.number("current_time");
    if (runs_.empty()) return;

    const Run& run = runs_.back();
    const std::string state = text_of(event.member("state"));
    if (state == "START") {
      run.note_start(time);
    } else if (state == "END") {
      run.note_end(time);
    } else if (state == "MAIN_PROCESSING" && !event.member("gpu_device").is_none()) {
      const double main = event.number("main_processing_time");
      const double overhead = event.number("overhead_time");
      for (const JsonObject& device : event.objects("gpu_device")) {
        // Each device is credited with the event's full times: a main time of 2 on two devices
        // raises gpu_time() by 4. A device without a uuid is passed over.
        if (const auto uuid = device.text_or_null("uuid")) run.note_gpu_use(*uuid, main, overhead);
      }
    }
  }

  std::string statistics(double (Run::*figure)() const) const {
    nb::list values;
    for (const Run& run : runs_) values.append((run.*figure)());
    // Older versions of pandas warn about a series of nothing but nan.
    const pandas::Series series = pandas::pd().numbers(values).without_missing();
    return format("mean: {:.2f}, median: {:.2f}, std: {:.2f}", series.mean(), series.median(),
                  series.stddev());
  }

  PerPhase<double> means_;
  // Set by the first mean of a known phase; until then the summary leaves out the line for one job
  // alone.
  bool has_means_ = false;
  nb::int_ jobs_{0};
  nb::int_ epochs_{0};
  std::vector<Run> runs_;
};

}  // namespace

void summarise_log(const std::string& path) {
  Analysis analysis;
  with_file(path, "r", [&](nb::handle file) {
    std::int64_t number = 0;
    for (const nb::object& line : Iterable<>(file)) {
      ++number;
      // Only a ValueError is caught, to be raised again with the path and the line number, which
      // counts from 1 and includes skipped lines.
      try_except([&] { analysis.read_line(line); }, PyExc_ValueError,
                 [&](nb::handle error) {
                   raise(PyExc_ValueError,
                         "{}, line {}: {}; give the log that vantor_simulator printed, unchanged",
                         path, number, error);
                 });
    }
  });
  print_line("{}", analysis.summary());
}

}  // namespace vantor_tools
