#include "gpu_assigner/server/assigner.h"

#include <algorithm>

namespace gpu_assigner::server {
namespace {

using namespace interop;

}  // namespace

// One request of a job, from the queue to its release. The calls that wait for it share it with
// the job's account, so they learn of its end even if the job is gone.
struct Assigner::Claim {
  enum class State : std::uint8_t { kWaiting, kGranted, kEnded };

  AllocateRequest request;
  std::uint64_t arrival = 0;
  State state = State::kWaiting;
  // One for each call that is yet to be answered. There are several if a client resends.
  std::vector<Event> listeners = {};
  // Whether a reply has named the GPUs, and to whom last. From then on the job may be using them.
  bool is_delivered = false;
  Caller user = {};

  void move_to(State next) {
    state = next;
    for (const Event& listener : listeners) listener.setter()();
  }
};

Assigner::Assigner(Scheduler policy) : policy_(std::move(policy)) {}

template <class Action>
auto Assigner::locked(Action&& action) {
  lock_.lock();
  return try_finally(action, [this] { lock_.unlock(); });
}

bool Assigner::create_job(const Speaker& speaker) {
  return locked([&] {
    const bool is_new = !accounts_.contains(speaker.job_uuid);
    open_account(speaker);
    return is_new;
  });
}

bool Assigner::delete_job(const Speaker& speaker) {
  return locked([&] {
    if (!accounts_.contains(speaker.job_uuid)) return false;
    close_account(speaker.job_uuid);
    schedule();
    return true;
  });
}

std::vector<Device> Assigner::allocate(const Speaker& speaker, const Demand& demand,
                                       const PendingCall& call) {
  const Event news = Event::make();
  const ClaimPtr claim = locked([&] {
    ClaimPtr staked = stake_claim(speaker, demand, call);
    if (staked == nullptr) return staked;
    staked->listeners.push_back(news);
    if (staked->state == Claim::State::kWaiting) {
      schedule();
    } else {
      news.setter()();
    }
    return staked;
  });
  if (claim == nullptr) return {};

  if (call.when_ended(news.setter())) news.wait();

  return locked([&] {
    std::erase_if(claim->listeners, [&](const Event& listener) { return listener.is(news); });
    return answer(*claim, speaker, call);
  });
}

std::vector<Device> Assigner::try_allocate(const Speaker& speaker, const Demand& demand,
                                           const PendingCall& call) {
  return locked([&]() -> std::vector<Device> {
    const ClaimPtr claim = stake_claim(speaker, demand, call);
    if (claim == nullptr) return {};
    // Not `schedule`: a job that is about to go on without a GPU is no part of a deadlock.
    run_policy();
    return answer(*claim, speaker, call);
  });
}

void Assigner::release(const Speaker& speaker) {
  locked([&] {
    if (!accounts_.contains(speaker.job_uuid)) return;
    Account& account = open_account(speaker);
    // A job cannot mean GPUs that it has not been told of: this is a late copy of an older call.
    if (account.claim == nullptr || !account.claim->is_delivered) return;
    end_claim(account, speaker.process);
    schedule();
  });
}

void Assigner::patrol() {
  locked([&] {
    forget_ended_processes();
    schedule();
  });
}

Assigner::Account& Assigner::open_account(const Speaker& speaker) {
  Account& account = accounts_.try_emplace(speaker.job_uuid, speaker.job_uuid).first->second;
  account.job.note_caller(speaker.process);
  return account;
}

void Assigner::close_account(const std::string& uuid) {
  Account& account = accounts_.at(uuid);
  end_claim(account);
  account.job.unbook_all();
  accounts_.erase(uuid);
}

// The job's standing claim, or else a new one in the policy's queue. Null for a refusal.
Assigner::ClaimPtr Assigner::stake_claim(const Speaker& speaker, const Demand& demand,
                                         const PendingCall& call) {
  // The client may have gone on to delete the job, which this call would then bring back.
  if (!call.is_active()) return nullptr;
  Account& account = open_account(speaker);
  const auto refuse = [&](const char* reason) {
    logger().warning("Refused job {} {} GPU(s) with a peak of {} bytes: {}", speaker.job_uuid,
                     demand.gpu_count, demand.peak_memory, reason);
    return nullptr;
  };

  if (account.claim != nullptr) {
    if (demand.gpu_count <= account.claim->request.required_gpu_count()) return account.claim;
    // Its state may be on the GPUs that it holds, and to wait while holding them could deadlock.
    return refuse("it already holds or awaits fewer");
  }
  if (!pool_could_hold(demand)) return refuse("the pool is too small");

  AllocateRequest request = account.job.make_request(demand, completed_.attr("append"));
  if (!policy_.handle_allocate_request(request)) return refuse("the policy does not allow it");
  account.claim = std::make_shared<Claim>(Claim{std::move(request), claims_staked_++});
  return account.claim;
}

// What a call is told now. A claim that this leaves unknown to its job is given up.
std::vector<Device> Assigner::answer(Claim& claim, const Speaker& speaker,
                                     const PendingCall& call) {
  if (claim.state == Claim::State::kEnded) return {};
  if (claim.state == Claim::State::kGranted && call.is_active()) {
    claim.is_delivered = true;
    claim.user = speaker.process;
    return claim.request.allocated_gpu_devices().to_vector();
  }
  if (!claim.is_delivered && claim.listeners.empty()) {
    end_claim(accounts_.at(speaker.job_uuid));
    schedule();
  }
  return {};
}

// Takes the claim out of the queue, or its GPUs back into the pool. `ender` is the process that
// asked for that, if one did.
void Assigner::end_claim(Account& account, const Caller& ender) {
  const ClaimPtr claim = std::exchange(account.claim, nullptr);
  if (claim == nullptr) return;
  const bool was_waiting = claim->state == Claim::State::kWaiting;
  claim->move_to(Claim::State::kEnded);
  if (was_waiting) {
    policy_.cancel_allocate_request(claim->request);
    return;
  }

  const ReleaseRequest release(global("GPUReleaseRequest")(claim->request));
  policy_.handle_release_request(release);
  if (!claim->is_delivered) return;
  const double seconds = release.released_time() - claim->request.last_gpu_allocated_time();
  account.job.note_use(release.allocated_gpu_devices().to_vector(), seconds,
                       claim->request.peak_memory_usage(), claim->user, ender);
}

bool Assigner::pool_could_hold(const Demand& demand) const {
  std::int64_t missing = demand.gpu_count;
  for (const Device& gpu : policy_.all_gpu_devices()) {
    if (demand.peak_memory <= gpu.total_memory() && --missing == 0) return true;
  }
  return false;
}

// Then no one holds a GPU, and no one can end and so free memory.
bool Assigner::every_job_waits() const {
  return !accounts_.empty() && std::ranges::all_of(accounts_, [](const auto& entry) {
    const ClaimPtr& claim = entry.second.claim;
    return claim != nullptr && claim->state == Claim::State::kWaiting;
  });
}

void Assigner::forget_ended_processes() {
  std::vector<std::string> abandoned;
  for (auto& [uuid, account] : accounts_) {
    const ClaimPtr& claim = account.claim;
    const bool holds = claim != nullptr && claim->state == Claim::State::kGranted;
    account.job.measure_residences(holds ? claim->request.allocated_gpu_devices().to_vector()
                                         : std::vector<Device>());
    if (account.job.is_abandoned()) abandoned.push_back(uuid);
  }
  for (const std::string& uuid : abandoned) {
    close_account(uuid);
    logger().warning("Deleted job {}: its processes are gone", uuid);
  }
}

void Assigner::run_policy() {
  try_finally([&] { policy_.do_schedule(); },
              [&] {
                for (const AllocateRequest& request : completed_) {
                  accounts_.at(request.job_uuid()).claim->move_to(Claim::State::kGranted);
                }
                completed_.clear();
              });
}

// Puts each waiting request in turn, oldest first, at the head of the queue, with the others behind
// it in their order of arrival, until the policy serves one. Else the queue ends in that order.
bool Assigner::let_one_ahead() {
  std::vector<ClaimPtr> waiting;
  waiting.reserve(accounts_.size());
  for (const auto& [uuid, account] : accounts_) waiting.push_back(account.claim);
  std::ranges::sort(waiting, {}, &Claim::arrival);
  const auto requeue = [&](const ClaimPtr& claim) {
    if (claim->state != Claim::State::kWaiting) return;
    policy_.cancel_allocate_request(claim->request);
    if (policy_.handle_allocate_request(claim->request)) return;
    logger().warning("Refused job {}: the policy does not allow it", claim->request.job_uuid());
    accounts_.at(claim->request.job_uuid()).claim = nullptr;
    claim->move_to(Claim::State::kEnded);
  };
  for (const ClaimPtr& candidate : waiting) {
    if (candidate->state != Claim::State::kWaiting) continue;
    // The candidate first, and the others behind it in their order of arrival.
    requeue(candidate);
    for (const ClaimPtr& other : waiting) {
      if (other != candidate) requeue(other);
    }
    run_policy();
    if (!every_job_waits()) return true;
  }
  for (const ClaimPtr& claim : waiting) requeue(claim);
  return false;
}

// Serves what can be served. When every job waits, the memory in the way may be what waiting jobs
// keep, their contexts say: one of them that fits goes ahead, and only if none does is the
// oldest request refused.
void Assigner::schedule() {
  run_policy();
  if (!every_job_waits()) return;

  // A refusal ends a job, so first make sure that the memory in the way is still held.
  forget_ended_processes();
  run_policy();
  if (!every_job_waits() || let_one_ahead() || !every_job_waits()) return;

  const auto arrival = [](const auto& entry) { return entry.second.claim->arrival; };
  Account& oldest = std::ranges::min_element(accounts_, {}, arrival)->second;
  logger().warning("Refused job {}: no GPU has room for it, and every job is waiting",
                   oldest.job.uuid());
  end_claim(oldest);
  run_policy();
}

}  // namespace gpu_assigner::server
