// The state of one emulated machine: a directory that all of its processes share.
//
//   gpus                           one line per GPU: UUID, PCI bus id, bytes of memory, and its
//                                  compute mode: default, or exclusive (one context at a time)
//   settings                       one `name value` a line: context_memory in bytes,
//                                  copy_bandwidth in GB/s (0: copies take no time)
//   accounts/GPU.PID.START_TIME    what one process uses of one GPU
//   flags/NAME                     present while a test injects the condition NAME
//   flags/pause_count.PID/paused   made by that process as it stops counting what a GPU holds,
//                                  after the first account, until the test removes the folder
//
//   locks.GPU                      locked while a process claims memory or a context on the GPU,
//                                  or counts what the GPU holds
//
// Nothing here throws, and only that lock locks, with flock(), which ends with its process; a fork
// waits until this process holds none: so a fork or a kill at any moment leaves the ledger usable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct Gpu {
  std::string uuid;
  std::string bus_id;
  std::int64_t memory = 0;
  bool exclusive = false;
};

struct Settings {
  std::int64_t context_memory = 0;
  double copy_bandwidth = 0;  // Bytes a second.
};

// The contents of an account file. All zeros is an empty account.
struct Account {
  std::atomic<std::int64_t> allocated_bytes;
  std::atomic<std::int64_t> last_kernel_ms;
  std::atomic<std::int64_t> booked_bytes;
  std::atomic<std::int64_t> booked_utilization;
  std::atomic<std::int64_t> context_bytes;
  // When the process made its context on the GPU, on the machine's monotonic clock. Zero: none.
  std::atomic<std::int64_t> context_since_ns;

  void note_kernel();
};

struct Unmap {
  void operator()(Account* account) const;
};
using MappedAccount = std::unique_ptr<Account, Unmap>;

struct Usage {
  int pid;
  int utilization;  // Percent.
  std::int64_t bytes;
  std::int64_t context_since_ns;
};

// In clock ticks since boot; it tells a process from a later one with the same id. Empty for a
// process that has ended, reaped or not.
std::optional<std::uint64_t> process_start_time(int pid);

class Ledger {
 public:
  explicit Ledger(std::string directory) : directory_(std::move(directory)) {}

  // The machine that the environment names, if any.
  static std::optional<Ledger> current();

  std::vector<Gpu> gpus() const;
  Settings settings() const;
  bool has_flag(const std::string& name) const;

  // Creates the account if need be. Null if the process or the ledger is gone.
  MappedAccount open_account(int gpu, int pid) const;

  // Holds the GPU's lock until it is destroyed. Without a ledger to lock, it holds nothing. Claims
  // and counts of a GPU take turns under it, so that a count sees every account as of one moment,
  // as a real driver's does: else a release and a claim made elsewhere between two accounts read
  // count twice, and an allocation fails on a GPU that never was full. Not reentrant.
  class GpuLock {
   public:
    GpuLock(const Ledger& ledger, int gpu);
    GpuLock(const GpuLock&) = delete;
    ~GpuLock();

   private:
    int file_;
  };

  // Of living processes only, by ascending process id.
  std::vector<Usage> usage(int gpu) const;
  // What the GPU's processes hold, counted under its lock, which this takes.
  std::int64_t used_bytes(int gpu) const;
  // The same, by a caller that holds the lock already.
  std::int64_t used_bytes(int gpu, const GpuLock& held) const;

 private:
  // Visits the accounts of living processes on the GPU, in the order of their file names.
  template <class Visit>
  void for_each_account(int gpu, Visit visit) const;
  void pause_if_asked() const;

  std::string directory_;
};

}  // namespace emulator
