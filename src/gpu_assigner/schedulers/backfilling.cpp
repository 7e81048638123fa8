/*
 * Keeps the queue and the list of candidates for backfilling in step, and records when each GPU is
 * due back. Serving the head writes its end time for its GPUs, and a release resets them to 0.
 * Backfilling then serves those candidates that end before the head's expected start.
 */
#include "gpu_assigner/schedulers/backfilling.h"

namespace gpu_assigner {
namespace {

using namespace interop;

bool is_candidate(const AllocateRequest& request) { return request.execution_time() != 0; }

// A request for 2 GPUs with an execution time of 30 weighs 60, so it goes after one for 1 GPU with
// 50.
double gpu_time(const AllocateRequest& request) {
  return request.execution_time() * static_cast<double>(request.required_gpu_count());
}

}  // namespace

EndTimes EndTimes::all_free(const Devices& gpus) {
  EndTimes end_times(make());
  for (const Device& gpu : gpus) end_times.put(gpu, nb::int_(0));
  return end_times;
}

// Python's `any` is false for no values, so an empty table counts as all zero.
bool EndTimes::all_zero() const { return !truth(builtin("any")(values())); }

std::vector<Device> EndTimes::gpus_in_order() const {
  return sorted_by(*this, [this](const Device& gpu) { return of(gpu); });
}

void BackfillingPolicy::create_queues() const {
  create_queue();
  set("_backfill_requests", nb::list());
}

bool BackfillingPolicy::enqueue(const AllocateRequest& request) const {
  requests().push_back(request);
  if (is_candidate(request)) candidates().push_back(request);
  return true;
}

void BackfillingPolicy::dequeue(const AllocateRequest& request) const {
  requests().remove(request);
  if (is_candidate(request)) candidates().remove(request);
}

void BackfillingPolicy::take_back(const ReleaseRequest& request, const EndTimes& end_times) const {
  for (const Device& gpu : request.allocated_gpu_devices()) {
    free_gpu_devices().push_back(gpu);
    end_times.put(gpu, nb::int_(0));
  }
  request.complete(now());
}

void BackfillingPolicy::serve_head(const Devices& gpus, const EndTimes& end_times) const {
  const AllocateRequest head = requests().pop_front();
  // Otherwise a later backfill pass could serve the same request again.
  if (is_candidate(head)) candidates().remove(head);
  head.complete(gpus, now());
  const nb::object end = is_candidate(head) ? head.expected_end_time() : to_python(kOpenEnd);
  for (const Device& gpu : gpus) end_times.put(gpu, end);
}

bool BackfillingPolicy::is_worth_backfilling(const EndTimes& end_times) const {
  return !free_gpu_devices().empty() && !end_times.all_zero();
}

void BackfillingPolicy::serve_candidates_ending_by(double head_start,
                                                   const Placement& place) const {
  // A sorted copy, since `dequeue` removes from the candidates during the loop.
  const std::vector<AllocateRequest> in_turn = sorted_by(candidates(), gpu_time);
  const auto start = as<double>(now());
  for (const AllocateRequest& candidate : in_turn) {
    if (free_gpu_devices().empty()) return;
    // With `start` at 100 and `head_start` at 160, an execution time of 60 still passes and 61
    // does not.
    if (!is_candidate(candidate) || candidate.execution_time() + start > head_start) continue;
    const Devices gpus = place(candidate);
    if (gpus.empty()) continue;
    dequeue(candidate);
    candidate.complete(gpus, now());
  }
}

}  // namespace gpu_assigner
