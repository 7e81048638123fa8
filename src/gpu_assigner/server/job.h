// What the server has seen of one job, and the requests that it makes of that for the policy.
#pragma once

#include "gpu_assigner/process_identity.h"
#include "gpu_assigner/scheduler.h"

namespace gpu_assigner::server {

// The process that made a call. Empty if it did not say, or if the server cannot see it.
using Caller = std::optional<Process>;

struct Demand {
  std::int64_t gpu_count = 1;
  // On each GPU. 0 if unknown.
  Bytes peak_memory = 0;
};

class Job {
 public:
  explicit Job(std::string uuid) : uuid_(std::move(uuid)) {}

  const std::string& uuid() const { return uuid_; }

  void note_caller(const Caller& caller);
  // Whether every process that spoke for the job is known to be gone.
  bool is_abandoned();

  AllocateRequest make_request(const Demand& demand, nb::handle on_complete) const;

  // Notes a grant that has ended. What `user` keeps on those GPUs stays booked while it runs.
  // `ender` is the process that ended the grant, if one did. `peak` is the grant's hint.
  void note_use(const std::vector<Device>& gpus, double seconds, std::optional<Bytes> peak,
                const Caller& user, const Caller& ender);
  // Books again what each user keeps now, and nothing for one that has ended. Leaves the GPUs
  // that the job holds now: their grant has booked its peak, which includes what it keeps there.
  void measure_residences(const std::vector<Device>& held);
  void unbook_all();

 private:
  // A process that keeps memory on a GPU after its grant. The server can see it run.
  struct Residence {
    Device gpu;
    Process user;
    // What it keeps lies within its grant's peak, which bounds a figure that is not its own.
    std::optional<Bytes> peak;
  };

  void book(const Device& gpu, const Process& user, std::optional<Bytes> peak);
  void measure(const Residence& residence);
  void unbook(const Device& gpu);

  std::string uuid_;
  std::vector<Process> speakers_;
  bool has_unseen_speaker_ = false;

  std::optional<double> last_execution_time_;
  // For each process of the job, the GPUs that it has used.
  std::vector<nb::set> history_;
  // The same GPUs are in both. A waiting request shares the map, and so sees it change.
  std::vector<Residence> residences_;
  interop::Dict<Device, Bytes> resident_memory_ = interop::Dict<Device, Bytes>::make();
};

}  // namespace gpu_assigner::server
