// Lends GPUs to the simulated jobs through a real scheduling policy.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "gpu_assigner/scheduler.h"
#include "vantor_tools/simulator/engine.h"

namespace vantor_tools {

class SchedulerLender final : public GpuLender {
 public:
  SchedulerLender(gpu_assigner::Scheduler scheduler, std::int64_t jobs);

  void request(std::size_t job) override;
  void release(std::size_t job) override;
  const std::vector<Grant>& schedule() override;

 private:
  gpu_assigner::Scheduler scheduler_;
  nb::object release_request_type_;

  // One for each job, which hands it in again for every epoch.
  std::vector<gpu_assigner::AllocateRequest> requests_;
  // A request appends itself to this list when it is served.
  nb::list served_;
  std::vector<Grant> grants_;
  std::size_t gpus_lent_ = 0;

  // By identity. `requests_` and the scheduler keep the keys alive.
  std::unordered_map<PyObject*, std::size_t> job_of_request_;
  std::unordered_map<PyObject*, std::string> uuid_json_of_gpu_;
};

}  // namespace vantor_tools
