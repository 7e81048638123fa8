#include "gpu_assigner/server/job.h"

#include <algorithm>
#include <limits>

namespace gpu_assigner::server {
namespace {

using namespace interop;

bool has_ended(const Caller& caller) { return caller && !caller->is_running(); }

}  // namespace

void Job::note_caller(const Caller& caller) {
  if (!caller) {
    has_unseen_speaker_ = true;
  } else if (std::ranges::find(speakers_, *caller) == speakers_.end()) {
    speakers_.push_back(*caller);
  }
}

bool Job::is_abandoned() {
  std::erase_if(speakers_, has_ended);
  return speakers_.empty() && !has_unseen_speaker_;
}

AllocateRequest Job::make_request(const Demand& demand, nb::handle on_complete) const {
  // Where the processes ran says nothing once there is another number of them.
  const bool has_history = std::ssize(history_) == demand.gpu_count;
  return AllocateRequest(global("GPUAllocateRequest")(
      uuid_, demand.gpu_count, "execution_time"_a = last_execution_time_,
      "peak_memory_usage"_a = demand.peak_memory, "allow_sharing"_a = demand.peak_memory > 0,
      "resident_memory"_a = resident_memory_,
      "history"_a = has_history ? to_python(history_) : nb::none(), "on_complete"_a = on_complete));
}

void Job::note_use(const std::vector<Device>& gpus, double seconds, std::optional<Bytes> peak,
                   const Caller& user, const Caller& ender) {
  last_execution_time_ = seconds;
  if (history_.size() != gpus.size()) history_ = std::vector<nb::set>(gpus.size());
  for (std::size_t process = 0; process < gpus.size(); ++process) {
    history_[process].add(gpus[process]);
  }
  // What the server cannot measure, it does not book. A user that ends its own grant spoke last,
  // so it is not looked up in /proc on the way to the next grant. Should it have ended meanwhile,
  // the next patrol finds that, and takes back what was booked for it.
  if (!user || (user != ender && has_ended(user))) return;
  if (peak && *peak <= 0) peak.reset();
  for (const Device& gpu : gpus) book(gpu, *user, peak);
}

void Job::measure_residences(const std::vector<Device>& held) {
  for (const Residence& residence : std::vector(residences_)) {
    const bool is_held =
        std::ranges::any_of(held, [&](const Device& gpu) { return gpu.is(residence.gpu); });
    if (is_held) continue;
    if (!residence.user.is_running()) {
      unbook(residence.gpu);
    } else {
      measure(residence);
    }
  }
}

void Job::unbook_all() {
  for (const Device& gpu : resident_memory_.to_vector()) unbook(gpu);
}

void Job::book(const Device& gpu, const Process& user, std::optional<Bytes> peak) {
  const auto known = std::ranges::find_if(
      residences_, [&](const Residence& residence) { return residence.gpu.is(gpu); });
  if (known == residences_.end()) {
    residences_.push_back({gpu, user, peak});
    resident_memory_.put(gpu, 0);
  } else {
    known->user = user;
    known->peak = peak;
  }
  measure({gpu, user, peak});
}

void Job::measure(const Residence& residence) {
  const Device& gpu = residence.gpu;
  const Bytes booked = resident_memory_.at(gpu);
  const Bytes kept = std::min(gpu.resident_memory_of_process(residence.user.pid),
                              residence.peak.value_or(std::numeric_limits<Bytes>::max()));
  // Peaks are hints, and may book more than the GPU really has in use. The process did fit, and a
  // negative free memory would bar even the jobs that need nothing new.
  const Bytes amount = std::clamp<Bytes>(kept, 0, std::max<Bytes>(gpu.free_memory() + booked, 0));
  if (amount > booked) gpu.allocate_resident_memory(amount - booked);
  if (amount < booked) gpu.release_resident_memory(booked - amount);
  resident_memory_.put(gpu, amount);
}

void Job::unbook(const Device& gpu) {
  gpu.release_resident_memory(resident_memory_.at(gpu));
  resident_memory_.erase(gpu);
  std::erase_if(residences_, [&](const Residence& residence) { return residence.gpu.is(gpu); });
}

}  // namespace gpu_assigner::server
