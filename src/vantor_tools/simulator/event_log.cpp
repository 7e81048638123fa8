#include "vantor_tools/simulator/event_log.h"

#include <array>
#include <charconv>
#include <utility>

namespace vantor_tools {
namespace {

constexpr std::size_t kFlushSize = std::size_t{32} << 10;
// Room for a line beyond the flush size.
constexpr std::size_t kCapacity = kFlushSize + 1024;

// In the shortest form that reads back as the same number.
template <class Number>
void append_number(std::string& text, Number number) {
  std::array<char, 32> digits;
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  text.append(digits.data(), end - digits.data());
}

}  // namespace

EventLog::EventLog(Sink sink) : sink_(std::move(sink)) {
  buffer_.reserve(kCapacity);
  flushed_.reserve(kCapacity);
}

void EventLog::start(double time, std::size_t job) {
  open_line(time, job, "START");
  close_line();
}

void EventLog::end(double time, std::size_t job) {
  open_line(time, job, "END");
  close_line();
}

void EventLog::main_processing(double time, std::size_t job, std::string_view uuid_json,
                               double main, double overhead) {
  open_line(time, job, "MAIN_PROCESSING");
  buffer_ += R"(, "gpu_device": [{"uuid": )";
  buffer_ += uuid_json;
  buffer_ += R"(}], "main_processing_time": )";
  append_number(buffer_, main);
  buffer_ += R"(, "overhead_time": )";
  append_number(buffer_, overhead);
  close_line();
}

void EventLog::flush() {
  if (buffer_.empty()) return;
  // Emptied first, so that nothing is written twice if the sink throws.
  buffer_.swap(flushed_);
  buffer_.clear();
  sink_(flushed_);
}

void EventLog::open_line(double time, std::size_t job, std::string_view state) {
  buffer_ += R"({"current_time": )";
  append_number(buffer_, time);
  buffer_ += R"(, "job": )";
  append_number(buffer_, job);
  buffer_ += R"(, "state": ")";
  buffer_ += state;
  buffer_ += '"';
}

void EventLog::close_line() {
  buffer_ += "}\n";
  if (buffer_.size() >= kFlushSize) flush();
}

}  // namespace vantor_tools
