// The event lines of the simulation log, one JSON object each.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantor_tools {

class EventLog {
 public:
  // Receives whole lines, many at a time. They are ASCII, given UUIDs in ASCII.
  using Sink = std::function<void(std::string_view)>;

  explicit EventLog(Sink sink);

  void start(double time, std::size_t job);
  void end(double time, std::size_t job);

  // A job gets a GPU at `time`, and holds it for `main + overhead`.
  void main_processing(double time, std::size_t job, std::string_view uuid_json, double main,
                       double overhead);

  void flush();

 private:
  void bare_line(double time, std::size_t job, std::string_view state);
  void line_written();

  Sink sink_;
  std::string buffer_;
  // What the sink is given. The two strings trade places and keep their room, so that the buffer
  // is not grown again after each flush.
  std::string flushed_;
};

}  // namespace vantor_tools
