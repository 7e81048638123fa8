// morvane.history: records when a job's operations begin and end, as JSON Lines.

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "interop/interop.h"
#include "morvane/job_variables.h"
#include "morvane/private_paths.h"

namespace morvane {
namespace {

using namespace interop;

// Wall-clock seconds since the Unix epoch, which puts the records of different processes on one
// time scale: 5 s and 250000000 ns give 5.25. The clock can be set back during a call, so an end
// may show an earlier time than its begin.
double now() {
  timespec time = {};
  clock_gettime(CLOCK_REALTIME, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Which job's records go to which file.
struct Destination {
  std::string path;
  std::string job;

  // Copies both values, because the views from `variables::read` hold only until the environment
  // changes, which the recorded call may do.
  static std::optional<Destination> current() {
    const std::string_view path = variables::read(variables::kHistoryPath);
    if (path.empty()) return std::nullopt;
    const std::string_view job = variables::read(variables::kJobUuid);
    if (job.empty()) return std::nullopt;
    return Destination{std::string(path), std::string(job)};
  }

  bool operator==(const Destination&) const = default;
};

// One appending write, so that the processes of several jobs can share the file.
void append(const std::string& path, const std::string& line) {
  const int file = private_paths::open_to_append(path);
  const ScopeExit closing([file] { close(file); });
  const ssize_t written = write(file, line.data(), line.size());
  if (written < 0) raise_errno();
  // A short write sets no errno, so it is raised as an OSError here for `record` to catch like the
  // other failures.
  if (written < std::ssize(line)) raise(PyExc_OSError, "the disk took only part of a record");
}

void warn_once(const std::string& path, nb::handle error) {
  // One flag for the whole process: after the first warning, failures on another path stay silent
  // too.
  static bool has_warned = false;
  if (std::exchange(has_warned, true)) return;
  logger().warning("Cannot write the job history {}: {}", path, error);
}

void record(const Destination& destination, nb::handle operation, const char* event, double time) {
  const nb::object fields =
      builtin("dict")("time"_a = time, "job"_a = destination.job, "pid"_a = getpid(),
                      "operation"_a = operation, "event"_a = event);
  const std::string line = Json::imported().encode(fields) + "\n";
  // Only an OSError becomes a warning, so a full disk does not fail the recorded call. The
  // encoding above stands outside this, and its errors reach the caller.
  try_except([&] { append(variables::absolute_path(destination.path), line); }, PyExc_OSError,
             [&](nb::handle error) { warn_once(destination.path, error); });
}

nb::object call_recorded(nb::handle wrapped, nb::handle operation, const Forwarded& arguments) {
  const std::optional<Destination> at_start = Destination::current();
  // Taken even without a history: the launcher learns its path only while its call runs.
  const double start = now();
  if (at_start) record(*at_start, operation, "begin", start);

  // The end is recorded even when the wrapped call raises.
  return try_finally([&] { return arguments.pass_to(wrapped); },
                     [&] {
                       const std::optional<Destination> at_end = Destination::current();
                       if (!at_end) return;
                       // The launcher learns its path and its job only while it runs.
                       if (at_end != at_start) record(*at_end, operation, "begin", start);
                       record(*at_end, operation, "end", now());
                     });
}

nb::object record_history(const nb::object& wrapped) {
  // Callables without a `__qualname__`, such as `functools.partial` objects, are recorded under
  // their repr.
  const nb::object operation = nb::getattr(wrapped, "__qualname__", nb::repr(wrapped));
  const nb::object wrapper = function("record_history.<locals>.wrapper", call_recorded,
                                      capture(wrapped), capture(operation), forwarded());
  return import_from("functools", "update_wrapper")(wrapper, wrapped);
}

}  // namespace

INTEROP_MODULE(history, m) {
  m.doc("The job history: when each of a job's operations began and ended.");
  m.add_logger();
  // Decorating writes nothing: each call reads the variables again, so a path set after import
  // still counts.
  m.def("record_history", record_history, arg("function"),
        doc("Decorator: record each call in the file that KIV_HISTORY_PATH names, if any."));
}

}  // namespace morvane
