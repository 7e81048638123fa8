// Turns the history records of one job into the durations of its phases.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantor_tools/phases.h"
#include "vantor_tools/statistics.h"

namespace vantor_tools {

using PhaseStatistics = PerPhase<Statistics>;

struct Record {
  double time;
  std::int64_t pid;
  std::string operation;  // A qualified name, such as "Morvane.finalize".
  bool begins;
};

// An outermost call of one of the four allocator operations that delimit phases.
struct Call {
  Phase phase;
  std::int64_t pid;
  double begin;
  std::optional<double> end;  // None if the process was killed in the call.
};

class JobTimeline {
 public:
  explicit JobTimeline(std::string job) : job_(std::move(job)) {}

  const std::string& job() const { return job_; }

  // Takes each process's records in the order in which it wrote them. Times do not decide what is
  // nested in what: they can be equal, and the system clock can step back.
  void add(const Record& record);

  void measure(PhaseStatistics& statistics) const;

  // Whether a lending allocator made its calls, rather than the stand-in of `--without-kiv`. Then
  // its phases hold the waits for GPUs, which a simulation takes for computation.
  bool was_lending() const { return was_lending_; }

 private:
  struct Process {
    std::vector<Call> calls;
    int depth = 0;
  };

  std::vector<Call> calls_in_sequence() const;

  std::string job_;
  std::map<std::int64_t, Process> processes_;
  std::optional<double> launcher_begin_;
  std::optional<double> launcher_end_;
  double last_time_ = 0;
  bool was_lending_ = false;
};

}  // namespace vantor_tools
