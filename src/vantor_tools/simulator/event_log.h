// The event lines of the simulation log, one JSON object each.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantor_tools {

class EventLog {
 public:
  // Receives whole lines, many at a time.
  using Sink = std::function<void(std::string_view)>;

  explicit EventLog(Sink sink) : sink_(std::move(sink)) {}

  void start(double time, std::size_t job);
  void end(double time, std::size_t job);

  // A job gets a GPU at `time`, and holds it for `main + overhead`.
  void main_processing(double time, std::size_t job, std::string_view uuid_json, double main,
                       double overhead);

  void flush();

 private:
  void open_line(double time, std::size_t job, std::string_view state);
  void close_line();

  Sink sink_;
  std::string buffer_;
};

}  // namespace vantor_tools
