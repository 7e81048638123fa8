// Lends GPUs to the simulated jobs through a real scheduling policy.
#pragma once

#include <string>
#include <vector>

#include "gpu_assigner/scheduler.h"
#include "vantor_tools/simulator/engine.h"
#include "vantor_tools/simulator/identity_map.h"

namespace vantor_tools {

// A `SimulatedClock`, whose time is whatever the simulation set last.
struct SimulatedClock : interop::View {
  using View::View;
  void set_time(double time) const { set("time", time); }
};

// The policy reads `clock`, which the caller has given it in place of its own, so that it sees the
// virtual time.
class SchedulerLender final : public GpuLender {
 public:
  SchedulerLender(const gpu_assigner::Scheduler& scheduler, SimulatedClock clock,
                  std::int64_t jobs);

  void advance_to(double now) override;
  void request(std::size_t job) override;
  void release(std::size_t job) override;
  const std::vector<Grant>& schedule() override;

 private:
  // Before each call into the policy, since only those can read the clock.
  void set_clock();

  // Looked up once: they lie on the path of every epoch.
  gpu_assigner::Scheduler::Operations policy_;
  nb::object release_request_type_;
  SimulatedClock clock_;
  double now_ = 0;
  bool clock_behind_ = true;

  // One for each job, which hands it in again for every epoch.
  std::vector<gpu_assigner::AllocateRequest> requests_;
  // A request appends itself to this list when it is served.
  nb::list served_;
  std::vector<Grant> grants_;
  std::size_t gpus_lent_ = 0;

  // By identity. `requests_` and the scheduler keep the keys alive.
  IdentityMap<std::size_t> job_of_request_;
  IdentityMap<std::string> uuid_json_of_gpu_;
};

}  // namespace vantor_tools
