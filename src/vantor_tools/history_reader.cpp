#include "vantor_tools/history_reader.h"

#include <cmath>
#include <unordered_map>

#include "vantor_tools/command.h"
#include "vantor_tools/json_line.h"

namespace vantor_tools {
namespace {

using namespace interop;

Record to_record(const JsonObject& object) {
  const double time = object.number("time");
  if (!std::isfinite(time)) raise(PyExc_ValueError, "'time' is not finite: {}", time);
  const nb::object pid = object.member("pid");
  if (!nb::isinstance<nb::int_>(pid)) raise(PyExc_ValueError, "'pid' is no integer: {!r}", pid);
  const std::string event = object.text("event");
  if (event != "begin" && event != "end") raise(PyExc_ValueError, "unknown event {!r}", event);
  return {time, as<std::int64_t>(pid), object.text("operation"), event == "begin"};
}

class HistoryReader {
 public:
  explicit HistoryReader(std::string path) : path_(std::move(path)) {}

  void read_line(nb::handle line) {
    // Only the last line can be one that a killed job did not finish.
    if (torn_) raise_not_an_object(*torn_);
    ++line_number_;

    std::optional<JsonObject> object;
    suppress(PyExc_ValueError, [&] { object = JsonObject::parse(line); });
    if (!object) torn_ = JsonObject::text_of_line(line);
    if (!object) return;
    try_except([&] { add(*object); }, PyExc_Exception,
               [&](nb::handle error) { raise_at_line(text_of(error)); });
  }

  std::vector<JobTimeline> finish() && {
    if (jobs_.empty()) {
      line_number_ = 1;
      if (torn_) raise_not_an_object(*torn_);
      raise_at_line("the file is empty");
    }
    if (torn_) {
      logger().warning("{}, line {}: skipped, as it is cut off", path_, line_number_);
    }
    return std::move(jobs_);
  }

 private:
  void add(const JsonObject& object) {
    const Record record = to_record(object);
    const std::string job = object.text_or_null("job").value_or("");
    const auto [entry, is_new] = index_of_job_.try_emplace(job, jobs_.size());
    if (is_new) jobs_.emplace_back(job);
    jobs_[entry->second].add(record);
  }

  [[noreturn]] void raise_at_line(const std::string& problem) const {
    raise(PyExc_ValueError,
          "{}, line {}: no job history record: {}; give the history that dunmor --history-path "
          "wrote",
          path_, line_number_, problem);
  }
  [[noreturn]] void raise_not_an_object(const std::string& line) const {
    raise_at_line(format("not a JSON object: {!r}", line));
  }

  std::string path_;
  std::vector<JobTimeline> jobs_;
  std::unordered_map<std::string, std::size_t> index_of_job_;
  std::int64_t line_number_ = 0;
  // The text of a line that is no JSON object, which only the last may be.
  std::optional<std::string> torn_;
};

}  // namespace

std::vector<JobTimeline> read_history(const std::string& path) {
  HistoryReader reader(path);
  with_file(path, "r", [&](nb::handle file) {
    for (const nb::object& line : Iterable<>(file)) reader.read_line(line);
  });
  return std::move(reader).finish();
}

}  // namespace vantor_tools
