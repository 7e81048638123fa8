// What the two policies that backfill share: the GPUs' end times, and the candidates' turn.
//
// While the head of the queue waits, a later request may go first if it declares an execution time
// and will end by the time the head is expected to start.
#pragma once

#include <functional>

#include "gpu_assigner/schedulers/policy.h"

namespace gpu_assigner {

// The end time of a GPU whose holder declared no execution time: `sys.maxsize`.
inline constexpr std::int64_t kOpenEnd = PY_SSIZE_T_MAX;

inline bool is_open(double end_time) { return end_time >= static_cast<double>(kOpenEnd); }

// When each GPU is expected back: 0 if it is free, or held by a request that was backfilled.
struct EndTimes : interop::Dict<Device> {
  using Dict::Dict;

  static EndTimes all_free(const Devices& gpus);

  double of(const Device& gpu) const { return interop::as<double>(at(gpu)); }
  bool all_zero() const;
  // Earliest first, and in pool order among equals.
  std::vector<Device> gpus_in_order() const;
};

struct BackfillingPolicy : Policy {
  using Policy::Policy;
  // Takes a request's GPUs out of the free pool. Takes none if the request does not fit.
  using Placement = std::function<Devices(const AllocateRequest&)>;

  void create_queues() const;
  bool enqueue(const AllocateRequest& request) const;
  void dequeue(const AllocateRequest& request) const;

  void take_back(const ReleaseRequest& request, const EndTimes& end_times) const;
  // `gpus` have left the pool already.
  void serve_head(const Devices& gpus, const EndTimes& end_times) const;

  bool is_worth_backfilling(const EndTimes& end_times) const;
  void do_backfill() const { call("do_backfill"); }
  // Least GPU time first.
  void serve_candidates_ending_by(double head_start, const Placement& place) const;

 private:
  // The waiting requests that declare an execution time, in order of arrival.
  interop::List<AllocateRequest> candidates() const {
    return get<interop::List<AllocateRequest>>("_backfill_requests");
  }
};

}  // namespace gpu_assigner
