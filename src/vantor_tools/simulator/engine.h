// A discrete-event simulation, in virtual time, of jobs that borrow a GPU for each epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vantor_tools/phases.h"
#include "vantor_tools/simulator/event_log.h"

namespace vantor_tools {

struct Workload {
  std::int64_t jobs = 0;
  std::int64_t epochs = 0;
  double earliest_start = 0;
  double latest_start = 0;
  PerPhase<Distribution> times;  // Finite, and no deviation negative.
};

// Decides which job gets which GPU. Jobs are numbered from 0.
class GpuLender {
 public:
  struct Grant {
    std::size_t job;
    std::string_view uuid_json;  // The GPU's UUID as a JSON text. It lives as long as the lender.
  };

  virtual ~GpuLender() = default;
  // The virtual time moves on to `now`. The calls that follow happen at that time.
  virtual void advance_to(double now) = 0;
  virtual void request(std::size_t job) = 0;
  virtual void release(std::size_t job) = 0;

  // Serves what it can of the waiting requests. The result is valid until the next call.
  virtual const std::vector<Grant>& schedule() = 0;
};

// Runs every job to its end. Events of the same time happen in the order in which they were
// planned.
void simulate(const Workload& workload, std::uint64_t seed, GpuLender& lender, EventLog& log);

}  // namespace vantor_tools
