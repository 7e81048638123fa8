/*
 * Plays the jobs through a queue of timed events, with durations drawn from one seeded generator.
 * run() takes the earliest event, moves the clock and the lender to its time, and take() acts on
 * it and plans what follows. A request plans nothing itself: serve_waiting_jobs() plans the
 * release once the lender grants a GPU. Reordering the draws changes the outcome for a given seed.
 */
#include "vantor_tools/simulator/engine.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

namespace vantor_tools {
namespace {

enum class Step : std::uint8_t { kStart, kRequest, kRelease, kEnd };

struct Event {
  double time;
  std::uint64_t sequence;
  std::size_t job;
  Step step;

  // With std::greater the queue yields the smallest event. Of two at time 5.0 with sequences 3 and
  // 4, 3 comes first.
  bool operator>(const Event& other) const {
    return std::tie(time, sequence) > std::tie(other.time, other.sequence);
  }
};

// A job has at most one event planned, and none while it waits for a GPU.
class Simulation {
 public:
  Simulation(const Workload& workload, std::uint64_t seed, GpuLender& lender, EventLog& log)
      : workload_(workload),
        lender_(lender),
        log_(log),
        random_(seed),
        epochs_done_(workload.jobs) {}

  void run() {
    // The distribution requires that the earliest start is not after the latest.
    std::uniform_real_distribution<double> start(workload_.earliest_start, workload_.latest_start);
    for (std::size_t job = 0; job < epochs_done_.size(); ++job) {
      plan(job, Step::kStart, start(random_));
    }
    while (!events_.empty()) {
      const Event event = events_.top();
      events_.pop();
      now_ = event.time;
      lender_.advance_to(now_);
      take(event.job, event.step);
    }
    // No event is left that could lead to another grant, so these jobs would wait forever.
    if (waiting_ > 0) {
      throw std::runtime_error("the scheduler never served " + std::to_string(waiting_) +
                               " of the simulated jobs");
    }
  }

 private:
  void take(std::size_t job, Step step) {
    switch (step) {
      case Step::kStart:
        log_.start(now_, job);
        plan(job, Step::kRequest, now_ + draw({Phase::kBeforeInit, Phase::kInit, Phase::kPreproc}));
        break;
      case Step::kRequest:
        lender_.request(job);
        ++waiting_;
        serve_waiting_jobs();
        break;
      case Step::kRelease:
        // The GPU is returned before the waiting jobs are served, so that it can be granted at
        // this same moment.
        lender_.release(job);
        finish_epoch(job);
        serve_waiting_jobs();
        break;
      case Step::kEnd:
        log_.end(now_, job);
        break;
    }
  }

  void serve_waiting_jobs() {
    if (waiting_ == 0) return;
    // The loop must not call the lender, since that would invalidate the grants it walks over.
    for (const GpuLender::Grant& grant : lender_.schedule()) {
      --waiting_;
      const double main = draw({Phase::kMain});
      const double overhead = draw({Phase::kOnDeviceBegin, Phase::kOnDeviceEnd});
      log_.main_processing(now_, grant.job, grant.uuid_json, main, overhead);
      // The GPU is held through the overhead too: granted at 100 with main 10 and overhead 2, it
      // is released at 112.
      plan(grant.job, Step::kRelease, now_ + main + overhead);
    }
  }

  void finish_epoch(std::size_t job) {
    // With 3 epochs, the first two releases lead to another request and the third to the end.
    if (++epochs_done_[job] < workload_.epochs) {
      plan(job, Step::kRequest, now_ + draw({Phase::kPostAndPre}));
    } else {
      plan(job, Step::kEnd,
           now_ + draw({Phase::kPostproc, Phase::kFinalize, Phase::kAfterFinalize}));
    }
  }

  // The duration of these phases, one after the other.
  double draw(std::initializer_list<Phase> phases) {
    double sum = 0;
    for (const Phase phase : phases) {
      const auto [mean, stddev] = workload_.times[phase];
      // Each phase is clamped by itself, so time never runs backwards: mean 1, deviation 2 and a
      // draw of -1 give -1, which counts as 0. A zero deviation uses up no random number.
      sum += std::max(0.0, stddev == 0 ? mean : mean + stddev * standard_normal_(random_));
    }
    return sum;
  }

  void plan(std::size_t job, Step step, double time) {
    events_.push({time, planned_++, job, step});
  }

  const Workload& workload_;
  GpuLender& lender_;
  EventLog& log_;
  std::mt19937_64 random_;
  std::normal_distribution<double> standard_normal_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::vector<std::int64_t> epochs_done_;
  std::uint64_t planned_ = 0;
  std::size_t waiting_ = 0;
  double now_ = 0;
};

}  // namespace

void simulate(const Workload& workload, std::uint64_t seed, GpuLender& lender, EventLog& log) {
  // finish_epoch() counts before it compares, so zero epochs would still run one. The log is not
  // flushed here; its last lines wait for the caller's flush().
  if (workload.jobs > 0 && workload.epochs > 0) Simulation(workload, seed, lender, log).run();
}

}  // namespace vantor_tools
