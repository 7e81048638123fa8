#include "vantor_tools/simulator/event_log.h"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vantor_tools {
namespace {

constexpr std::size_t kFlushSize = std::size_t{32} << 10;
// Room for a line beyond the flush size.
constexpr std::size_t kCapacity = kFlushSize + 1024;

// Pieces of a line gathered on the stack, so that the log grows once for all of them: most pieces
// are a few bytes, and growing a string costs a call each time.
class Pieces {
 public:
  template <std::size_t N>
  Pieces& operator<<(const char (&literal)[N]) {
    return put({literal, N - 1});
  }
  Pieces& operator<<(std::string_view text) { return put(text); }

  // In the shortest form that reads back as the same number.
  template <class Number>
    requires std::is_arithmetic_v<Number>
  Pieces& operator<<(Number number) {
    const auto [end, error] = std::to_chars(free_space(), text_.data() + text_.size(), number);
    if (error != std::errc()) throw std::length_error("an event line outgrew its pieces");
    size_ = static_cast<std::size_t>(end - text_.data());
    return *this;
  }

  std::string_view text() const { return {text_.data(), size_}; }

 private:
  Pieces& put(std::string_view piece) {
    if (piece.size() > text_.size() - size_) {
      throw std::length_error("an event line outgrew its pieces");
    }
    std::memcpy(free_space(), piece.data(), piece.size());
    size_ += piece.size();
    return *this;
  }
  char* free_space() { return text_.data() + size_; }

  // More than the fixed parts of a line and three numbers take.
  std::array<char, 192> text_;
  std::size_t size_ = 0;
};

void open_line(Pieces& line, double time, std::size_t job, std::string_view state) {
  line << R"({"current_time": )" << time << R"(, "job": )" << job << R"(, "state": ")" << state
       << R"(")";
}

}  // namespace

EventLog::EventLog(Sink sink) : sink_(std::move(sink)) {
  buffer_.reserve(kCapacity);
  flushed_.reserve(kCapacity);
}

void EventLog::start(double time, std::size_t job) { bare_line(time, job, "START"); }

void EventLog::end(double time, std::size_t job) { bare_line(time, job, "END"); }

void EventLog::main_processing(double time, std::size_t job, std::string_view uuid_json,
                               double main, double overhead) {
  Pieces head;
  open_line(head, time, job, "MAIN_PROCESSING");
  buffer_ += (head << R"(, "gpu_device": [{"uuid": )").text();
  // A device's UUID has no bound on its length, so it goes straight into the log.
  buffer_ += uuid_json;
  Pieces tail;
  tail << R"(}], "main_processing_time": )" << main << R"(, "overhead_time": )" << overhead
       << "}\n";
  buffer_ += tail.text();
  line_written();
}

void EventLog::flush() {
  if (buffer_.empty()) return;
  // Emptied first, so that nothing is written twice if the sink throws.
  buffer_.swap(flushed_);
  buffer_.clear();
  sink_(flushed_);
}

void EventLog::bare_line(double time, std::size_t job, std::string_view state) {
  Pieces line;
  open_line(line, time, job, state);
  buffer_ += (line << "}\n").text();
  line_written();
}

void EventLog::line_written() {
  if (buffer_.size() >= kFlushSize) flush();
}

}  // namespace vantor_tools
