#include "vantor_tools/simulator/scheduler_lender.h"

namespace vantor_tools {

using namespace interop;
using namespace gpu_assigner;

SchedulerLender::SchedulerLender(Scheduler scheduler, std::int64_t jobs)
    : scheduler_(std::move(scheduler)), release_request_type_(global("GPUReleaseRequest")) {
  for (const Device& gpu : scheduler_.all_gpu_devices()) {
    uuid_json_of_gpu_[gpu.ptr()] = as<std::string>(import_from("json", "dumps")(gpu.uuid()));
  }

  const nb::object on_complete = served_.attr("append");
  for (std::int64_t job = 0; job < jobs; ++job) {
    check_signals();
    requests_.emplace_back(
        global("GPUAllocateRequest")(std::to_string(job), "on_complete"_a = on_complete));
    job_of_request_[requests_.back().ptr()] = job;
  }
}

void SchedulerLender::request(std::size_t job) {
  if (!scheduler_.handle_allocate_request(requests_[job])) {
    raise(PyExc_RuntimeError, "the scheduler refused the {}", requests_[job]);
  }
}

void SchedulerLender::release(std::size_t job) {
  scheduler_.handle_release_request(ReleaseRequest(release_request_type_(requests_[job])));
  --gpus_lent_;
}

const std::vector<GpuLender::Grant>& SchedulerLender::schedule() {
  grants_.clear();
  // Simulated jobs take whole GPUs, so no policy can serve one while all are lent.
  if (gpus_lent_ == uuid_json_of_gpu_.size()) return grants_;

  scheduler_.do_schedule();
  for (const nb::handle request : served_) {
    const std::size_t job = job_of_request_.at(request.ptr());
    const Device gpu = requests_[job].allocated_gpu_devices().front();
    grants_.push_back({job, uuid_json_of_gpu_.at(gpu.ptr())});
  }
  gpus_lent_ += grants_.size();
  served_.clear();
  return grants_;
}

}  // namespace vantor_tools
