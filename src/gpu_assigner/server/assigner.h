// The server's state: its jobs, and who holds or waits for which GPUs. It drives the policy.
//
// Every public method may be called from any thread that holds the GIL. One lock guards all state
// and the policy, since the interpreter may switch threads in any call. No one waits under it.
#pragma once

#include <map>
#include <memory>

#include "gpu_assigner/server/job.h"

namespace gpu_assigner::server {

// The part of a `grpc.ServicerContext` that tells whether the client is still listening.
struct PendingCall : interop::View {
  using View::View;
  bool is_active() const { return call<bool>("is_active"); }
  // False if the call has ended already.
  bool when_ended(nb::handle callback) const { return call<bool>("add_callback", callback); }
};

// Who is calling, and for which job.
struct Speaker {
  std::string job_uuid;
  Caller process;
};

class Assigner {
 public:
  explicit Assigner(Scheduler policy);

  // Both return false if there was nothing to do.
  bool create_job(const Speaker& speaker);
  bool delete_job(const Speaker& speaker);

  // Both return the job's GPUs, or none for a refusal. `allocate` waits for the job's turn.
  std::vector<Device> allocate(const Speaker& speaker, const Demand& demand,
                               const PendingCall& call);
  std::vector<Device> try_allocate(const Speaker& speaker, const Demand& demand,
                                   const PendingCall& call);

  void release(const Speaker& speaker);

  // Catches up with what no call reports: processes that have ended, and memory that has come free.
  void patrol();

 private:
  struct Claim;
  using ClaimPtr = std::shared_ptr<Claim>;

  struct Account {
    explicit Account(const std::string& uuid) : job(uuid) {}
    Job job;
    // Null while the job neither holds GPUs nor waits for any.
    ClaimPtr claim;
  };

  template <class Action>
  auto locked(Action&& action);

  // The rest are called with the lock held.
  Account& open_account(const Speaker& speaker);
  void close_account(const std::string& uuid);

  ClaimPtr stake_claim(const Speaker& speaker, const Demand& demand, const PendingCall& call);
  std::vector<Device> answer(Claim& claim, const Speaker& speaker, const PendingCall& call);
  void end_claim(Account& account, const Caller& ender = std::nullopt);

  bool pool_could_hold(const Demand& demand) const;
  bool every_job_waits() const;
  void forget_ended_processes();
  void run_policy();
  bool let_one_ahead();
  void schedule();

  Scheduler policy_;
  interop::Lock lock_ = interop::Lock::make();
  std::map<std::string, Account> accounts_;
  // The requests that the policy's current pass has completed.
  interop::List<AllocateRequest> completed_ = interop::List<AllocateRequest>::make();
  std::uint64_t claims_staked_ = 0;
};

}  // namespace gpu_assigner::server
