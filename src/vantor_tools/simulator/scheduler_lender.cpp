/*
 * Passes the simulated jobs' requests to a scheduling policy and reports its grants. advance_to()
 * merely notes the virtual time; the calls that enter the policy bring its clock up to date first.
 * A served request appends itself to a shared list, which schedule() turns into grants and then
 * empties.
 */
#include "vantor_tools/simulator/scheduler_lender.h"

namespace vantor_tools {

using namespace interop;
using namespace gpu_assigner;

SchedulerLender::SchedulerLender(const Scheduler& scheduler, SimulatedClock clock,
                                 std::int64_t jobs)
    : policy_(scheduler.operations()),
      release_request_type_(global("GPUReleaseRequest")),
      clock_(std::move(clock)) {
  const Json json = Json::imported();
  for (const Device& gpu : scheduler.all_gpu_devices()) {
    // ASCII, as the event log needs, which is what `encode` writes.
    uuid_json_of_gpu_[gpu.ptr()] = json.encode(to_python(gpu.uuid()));
  }

  // This bound method belongs to one list object, so `served_` may be cleared but never replaced.
  const nb::object on_complete = served_.attr("append");
  for (std::int64_t job = 0; job < jobs; ++job) {
    check_signals();
    requests_.emplace_back(
        global("GPUAllocateRequest")(std::to_string(job), "on_complete"_a = on_complete));
    job_of_request_[requests_.back().ptr()] = job;
  }
}

void SchedulerLender::advance_to(double now) {
  // The flag stays set until set_clock() runs: after moving from 0 to 5, a second call with 5 must
  // not hide that the clock still shows 0.
  clock_behind_ = clock_behind_ || now != now_;
  now_ = now;
}

void SchedulerLender::request(std::size_t job) {
  set_clock();
  if (!as<bool>(policy_.handle_allocate_request(requests_[job]))) {
    raise(PyExc_RuntimeError, "the scheduler refused the {}", requests_[job]);
  }
}

void SchedulerLender::release(std::size_t job) {
  set_clock();
  policy_.handle_release_request(release_request_type_(requests_[job]));
  // The count is unsigned, so a release must follow a grant; from 0 it would wrap round to a huge
  // number.
  --gpus_lent_;
}

const std::vector<GpuLender::Grant>& SchedulerLender::schedule() {
  // The returned reference is to this reused vector, so its contents last only until the next
  // call.
  grants_.clear();
  // Simulated jobs take whole GPUs, so no policy can serve one while all are lent.
  if (gpus_lent_ == uuid_json_of_gpu_.size()) return grants_;

  set_clock();
  policy_.do_schedule();
  for (const nb::handle request : served_) {
    const std::size_t* job = job_of_request_.find(request.ptr());
    if (job == nullptr) {
      raise(PyExc_RuntimeError, "the scheduler completed {!r}, which the simulation did not make",
            request);
    }
    const Device gpu = requests_[*job].allocated_gpu_devices().front();
    const std::string* uuid_json = uuid_json_of_gpu_.find(gpu.ptr());
    if (uuid_json == nullptr) {
      // A policy may grant an object of its own, which need not have a uuid.
      raise(PyExc_RuntimeError, "the scheduler granted {}, which is not among its GPUs",
            nb::getattr(gpu, "uuid", gpu));
    }
    grants_.push_back({*job, *uuid_json});
  }
  gpus_lent_ += grants_.size();
  served_.clear();
  return grants_;
}

void SchedulerLender::set_clock() {
  if (!clock_behind_) return;
  clock_.set_time(now_);
  clock_behind_ = false;
}

}  // namespace vantor_tools
