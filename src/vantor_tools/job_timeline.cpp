#include "vantor_tools/job_timeline.h"

#include <algorithm>
#include <string_view>

namespace vantor_tools {
namespace {

constexpr std::string_view kLauncherEntry = "main";
constexpr std::string_view kStandIn = "NoopMorvane.";

std::optional<Phase> phase_of(std::string_view operation) {
  // The Keras callback's constructor is recorded too, and is not an allocator's.
  if (operation.ends_with("Morvane.__init__")) return Phase::kInit;
  if (operation.ends_with(".on_device_begin")) return Phase::kOnDeviceBegin;
  if (operation.ends_with(".on_device_end")) return Phase::kOnDeviceEnd;
  if (operation.ends_with(".finalize")) return Phase::kFinalize;
  return std::nullopt;
}

// Walks through a job's calls, and takes a sample of each call and of each gap between two.
class PhaseWalk {
 public:
  PhaseWalk(PhaseStatistics& statistics, std::optional<double> launched)
      : statistics_(statistics), launched_(launched) {}

  void visit(const Call& call) {
    if (call.phase == Phase::kInit) {
      construct(call);
    } else if (call.phase == Phase::kOnDeviceBegin) {
      enter_device(call);
    } else if (call.phase == Phase::kOnDeviceEnd) {
      if (on_device()) finish_work(call);
    } else if (!after(Phase::kFinalize)) {
      finish_work(call);
    }
  }

  void finish(double last_record, std::optional<double> launcher_end) {
    end_work(launcher_end.value_or(last_record));
    if (after(Phase::kFinalize)) sample_gap(Phase::kAfterFinalize, launcher_end);
  }

 private:
  bool after(Phase phase) const { return previous_ && previous_->phase == phase; }
  bool on_device() const { return after(Phase::kOnDeviceBegin); }

  void construct(const Call& call) {
    if (!previous_) sample(Phase::kBeforeInit, launched_, call.begin);
    sample_call(call);
    // A restarted process constructs its allocator again, in the middle of another phase.
    if (!previous_ || after(Phase::kFinalize)) previous_ = call;
  }

  void enter_device(const Call& call) {
    if (previous_ && on_device()) {
      // A change of device ends the process in this call, and its successor completes it.
      if (call.pid != previous_->pid)
        previous_ = {call.phase, call.pid, previous_->begin, call.end};
      return;
    }
    if (after(Phase::kInit)) sample_gap(Phase::kPreproc, call.begin);
    if (after(Phase::kOnDeviceEnd)) sample_gap(Phase::kPostAndPre, call.begin);
    previous_ = call;
  }

  void finish_work(const Call& call) {
    end_work(call.begin);
    sample_call(call);
    previous_ = call;
  }

  void end_work(double time) {
    if (previous_ && on_device()) {
      // Sampled only now, when no restart can prolong it any more.
      sample_call(*previous_);
      sample_gap(Phase::kMain, time);
    } else if (after(Phase::kOnDeviceEnd)) {
      sample_gap(Phase::kPostproc, time);
    }
  }

  void sample_call(const Call& call) { sample(call.phase, call.begin, call.end); }

  void sample_gap(Phase phase, std::optional<double> end) {
    if (previous_) sample(phase, previous_->end, end);
  }

  void sample(Phase phase, std::optional<double> begin, std::optional<double> end) {
    if (begin && end) statistics_[phase].add(std::max(0.0, *end - *begin));
  }

  PhaseStatistics& statistics_;
  std::optional<double> launched_;
  std::optional<Call> previous_;
};

}  // namespace

void JobTimeline::add(const Record& record) {
  last_time_ = std::max(last_time_, record.time);
  if (record.operation == kLauncherEntry) {
    (record.begins ? launcher_begin_ : launcher_end_) = record.time;
    return;
  }

  const std::optional<Phase> phase = phase_of(record.operation);
  if (!phase) return;
  was_lending_ = was_lending_ || !record.operation.starts_with(kStandIn);
  Process& process = processes_[record.pid];
  if (record.begins) {
    if (process.depth++ == 0) process.calls.push_back({*phase, record.pid, record.time, {}});
  } else if (process.depth > 0) {
    if (--process.depth == 0) process.calls.back().end = record.time;
  }
}

// Restarts follow one another and all count. Ranks run side by side through the same phases, so the
// first to start stands for all.
std::vector<Call> JobTimeline::calls_in_sequence() const {
  std::multimap<double, const std::vector<Call>*> by_start;
  for (const auto& [pid, process] : processes_) {
    if (!process.calls.empty()) by_start.emplace(process.calls.front().begin, &process.calls);
  }

  std::vector<Call> sequence;
  for (const auto& [start, calls] : by_start) {
    if (sequence.empty() || start >= sequence.back().end.value_or(sequence.back().begin)) {
      sequence.insert(sequence.end(), calls->begin(), calls->end());
    }
  }
  return sequence;
}

void JobTimeline::measure(PhaseStatistics& statistics) const {
  PhaseWalk walk(statistics, launcher_begin_);
  for (const Call& call : calls_in_sequence()) walk.visit(call);
  walk.finish(last_time_, launcher_end_);
}

}  // namespace vantor_tools
