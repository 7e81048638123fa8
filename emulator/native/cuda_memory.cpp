/*
 * Keeps the books for emulated GPUs, whose memory is really host memory. contexts() opens a
 * Context for each visible GPU when first needed, and every device allocation is a Block that
 * charges its Context when made and refunds it when freed. A Context claims memory in the ledger,
 * where other processes' claims count too, and keeps its finer counts under its own mutex. Locks
 * nest in one order: BLAS workspaces, then a context, then the GPU's lock in the ledger. Contexts
 * do not survive a fork, which is noticed by comparing fork depths.
 */
#include "cuda_memory.h"

#include <c10/core/CPUAllocator.h>
#include <c10/core/CachingDeviceAllocator.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "export.h"

namespace emulator {
namespace {

using Contexts = std::vector<std::unique_ptr<Context>>;

// Null until contexts() first succeeds, and again after cuda_forget_devices(). A published list is
// never changed, so it can be read without a lock.
std::atomic<const Contexts*> opened_contexts = nullptr;
// Grows by one in each forked child: 0 in the first process, 1 in its child, 2 in that one's
// child.
int fork_depth = 0;

// An entry is an index or the beginning of a UUID.
std::optional<int> find_gpu(const std::vector<Gpu>& gpus, const std::string& entry) {
  if (entry.starts_with("GPU-")) {
    auto found =
        std::ranges::find_if(gpus, [&](const Gpu& gpu) { return gpu.uuid.starts_with(entry); });
    if (found == gpus.end()) return std::nullopt;
    return found - gpus.begin();
  }
  std::size_t index = gpus.size();
  // An entry that is no number leaves `index` at its initial value, which is out of range, so it
  // names no GPU. This covers "-1" too, as an unsigned parse accepts no sign.
  std::from_chars(entry.data(), entry.data() + entry.size(), index);
  if (index >= gpus.size()) return std::nullopt;
  return index;
}

// The machine's index of each CUDA device. The list ends at the first entry that names no GPU.
std::vector<int> visible_gpus(const Ledger& ledger) {
  std::vector<Gpu> gpus = ledger.gpus();
  std::vector<int> visible;
  if (const char* list = std::getenv("CUDA_VISIBLE_DEVICES")) {
    std::istringstream entries(list);
    for (std::string entry; std::getline(entries >> std::ws, entry, ',');) {
      std::optional<int> gpu = find_gpu(gpus, entry);
      if (!gpu) break;
      // Naming a GPU twice hides all of them. On a machine with four GPUs, "2,0,9,1" gives {2, 0},
      // while "2,0,2" gives none.
      if (std::ranges::count(visible, *gpu) > 0) return {};
      visible.push_back(*gpu);
    }
  } else {
    while (visible.size() < gpus.size()) visible.push_back(static_cast<int>(visible.size()));
  }
  if (visible.size() > kMaxDevices) visible.resize(kMaxDevices);
  return visible;
}

const Contexts& contexts() {
  const Contexts* opened = opened_contexts;
  if (opened != nullptr) return *opened;
  auto fresh = std::make_unique<Contexts>();
  // Without a ledger the list is empty, and is kept like any other. If opening a context throws,
  // nothing is published and the next call tries again.
  if (std::optional<Ledger> ledger = Ledger::current()) {
    for (int gpu : visible_gpus(*ledger)) fresh->push_back(std::make_unique<Context>(*ledger, gpu));
  }
  // If several threads get here at once, the first to publish wins. For the others the exchange
  // loads the winner's list into `opened`, and their own is destroyed.
  return opened_contexts.compare_exchange_strong(opened, fresh.get()) ? *fresh.release() : *opened;
}

class Block {
 public:
  // If the charge throws, the destructor does not run, so nothing is refunded that was never
  // charged.
  Block(Context& owner, std::int64_t size) : owner_(owner), size_(size) { owner_.charge(size_); }
  Block(const Block&) = delete;
  ~Block() { owner_.refund(size_); }

  c10::DataPtr memory;

 private:
  Context& owner_;
  std::int64_t size_;
};

class Allocator final : public c10::DeviceAllocator {
 public:
  c10::DataPtr allocate(std::size_t size) override {
    // Charged before the host memory is allocated, so running out of emulated memory costs no real
    // memory. If the host allocation fails, destroying the block gives the charge back.
    auto block = std::make_unique<Block>(context(current_device()), size);
    block->memory = c10::GetDefaultCPUAllocator()->allocate(size);
    void* data = block->memory.get();
    return {data, block.release(), [](void* freed) { delete static_cast<Block*>(freed); },
            resolve(std::nullopt)};
  }

  void copy_data(void* to, const void* from, std::size_t size) const override {
    // Device memory is host memory here, so an ordinary copy does.
    default_copy_data(to, from, size);
  }

  bool initialized() override { return opened_contexts != nullptr; }

  void emptyCache(c10::MempoolId_t) override {
    for (c10::DeviceIndex device = 0; device < device_count(); ++device) {
      context(device).empty_cache();
    }
  }

  c10::CachingDeviceAllocator::DeviceStats getDeviceStats(c10::DeviceIndex device) override {
    Context::Bytes bytes = context(device).bytes();
    c10::CachingDeviceAllocator::DeviceStats stats;
    constexpr auto kAll = static_cast<std::size_t>(c10::CachingAllocator::StatType::AGGREGATE);
    // Only the aggregate figures are filled in.
    stats.allocated_bytes[kAll].current = bytes.allocated;
    stats.allocated_bytes[kAll].peak = bytes.peak_allocated;
    stats.reserved_bytes[kAll].current = bytes.reserved;
    stats.reserved_bytes[kAll].peak = bytes.peak_reserved;
    return stats;
  }

  // cudaMemGetInfo needs a context.
  std::pair<std::size_t, std::size_t> getMemoryInfo(c10::DeviceIndex device) override {
    // Made first, so that the context's own memory is already missing from the free bytes.
    context(device).use();
    return {context(device).free_bytes(), context(device).gpu().memory};
  }

  void resetPeakStats(c10::DeviceIndex device) override { context(device).reset_peaks(); }
  void resetAccumulatedStats(c10::DeviceIndex) override {}
  void recordStream(const c10::DataPtr&, c10::Stream) override {}
};

// Host memory that remembers its blocks, so that a tensor in it counts as pinned.
class PinnedAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t size) override {
    auto memory = std::make_unique<c10::DataPtr>(c10::GetDefaultCPUAllocator()->allocate(size));
    void* data = memory->get();
    {
      std::lock_guard lock(mutex_);
      blocks_.insert(data);
    }
    // The owner carries the allocator because the deleter is a plain function pointer and can
    // capture nothing.
    return {data, new Owner{this, std::move(memory)}, [](void* freed) { delete_owner(freed); },
            c10::Device(c10::kCPU)};
  }

  void copy_data(void* to, const void* from, std::size_t size) const override {
    default_copy_data(to, from, size);
  }

  bool holds(const void* data) {
    std::lock_guard lock(mutex_);
    // Matches only the start of a block, not an address inside it.
    return blocks_.contains(data);
  }

 private:
  struct Owner {
    PinnedAllocator* allocator;
    std::unique_ptr<c10::DataPtr> memory;
  };

  static void delete_owner(void* freed) {
    std::unique_ptr<Owner> owner(static_cast<Owner*>(freed));
    // Declared after `owner`, so the lock is released before the memory is freed. The address
    // leaves the set while the memory is still held; the other way round, another thread could be
    // given the same address and have its entry erased.
    std::lock_guard lock(owner->allocator->mutex_);
    owner->allocator->blocks_.erase(owner->memory->get());
  }

  std::mutex mutex_;  // Guards blocks_.
  std::unordered_set<const void*> blocks_;
};

PinnedAllocator* pinned_memory() {
  // Never deleted, so that blocks freed while the process exits still find their allocator.
  static auto* allocator = new PinnedAllocator;
  return allocator;
}

// PyTorch's default for GPUs before Hopper: two chunks of 4 MiB and eight of 16 KiB.
constexpr std::size_t kBlasWorkspaceBytes = 2 * (4096 << 10) + 8 * (16 << 10);

class BlasWorkspaces {
 public:
  void hold(Context& owner) {
    std::lock_guard lock(mutex_);
    c10::DataPtr& workspace = held_[&owner];
    // The allocation charges the current device, so `owner` must be that device's context, as it
    // is in hold_blas_workspace(). The charge is 8,519,680 bytes, once per context until clear().
    // If it throws, the entry stays empty and the next call tries again.
    if (!workspace) workspace = device_allocator()->allocate(kBlasWorkspaceBytes);
  }

  void clear() {
    // Declared before the lock, so the workspaces are freed after it is released, and refunding
    // them does not happen under this mutex.
    std::map<const Context*, c10::DataPtr> freed;
    std::lock_guard lock(mutex_);
    freed.swap(held_);
  }

 private:
  std::mutex mutex_;  // Guards held_. Taken before a context's own.
  std::map<const Context*, c10::DataPtr> held_;
};

BlasWorkspaces& blas_workspaces() {
  static auto* workspaces = new BlasWorkspaces;
  return *workspaces;
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[gnu::constructor]] void install() {
  c10::SetAllocator(c10::kCUDA, device_allocator());
  // The third handler runs in the child alone, so the parent's contexts remain valid in the
  // parent.
  pthread_atfork(nullptr, nullptr, [] { ++fork_depth; });
}

}  // namespace

Context::Context(Ledger ledger, int gpu)
    : ledger_(std::move(ledger)),
      index_(gpu),
      gpu_(ledger_.gpus().at(gpu)),
      account_(ledger_.open_account(gpu, getpid())),
      fork_depth_(fork_depth),
      settings_(ledger_.settings()) {
  TORCH_CHECK(account_, "CUDA error: cannot write to the emulator's ledger");
}

void Context::use() {
  // The common case takes no lock. The acquire pairs with the release below, so a thread that sees
  // true also sees what make_context() wrote.
  if (in_use_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (in_use_.load(std::memory_order_relaxed)) return;
  // If this throws, the flag stays false, and a later use() tries again.
  make_context();
  in_use_.store(true, std::memory_order_release);
}

// Claimed and looked at under the GPU's lock, so that two processes cannot both take the last
// bytes, nor one exclusive GPU.
void Context::make_context() {
  const Ledger::GpuLock claiming(ledger_, index_);
  TORCH_CHECK(!gpu_.exclusive || !is_taken(),
              "CUDA error: CUDA-capable device(s) is/are busy or unavailable (making a context on ",
              gpu_.uuid, ", which another process holds in exclusive mode)");
  account_->context_bytes = settings_.context_memory;
  account_->context_since_ns = monotonic_ns();
  // The claim is written first and then counted with everyone's. On a GPU of 1000 bytes with 800
  // taken, a context of 300 makes 1100, so the claim is withdrawn and the call fails.
  if (ledger_.used_bytes(index_, claiming) > gpu_.memory) {
    account_->context_bytes = 0;
    account_->context_since_ns = 0;
    TORCH_CHECK(false, "CUDA error: out of memory (making a context on ", gpu_.uuid, ")");
  }
}

bool Context::is_taken() const {
  return std::ranges::any_of(ledger_.usage(index_), [](const Usage& other) {
    // A start time other than 0 marks a process that has a context. This process's own account
    // does not count.
    return other.context_since_ns != 0 && other.pid != getpid();
  });
}

void Context::pace_copy(std::int64_t size) {
  using Clock = std::chrono::steady_clock;
  // A bandwidth of 0 or less turns pacing off.
  if (settings_.copy_bandwidth <= 0) return;
  auto duration = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(size) / settings_.copy_bandwidth));
  Clock::time_point now = Clock::now();
  Clock::time_point done;
  {
    // One link per GPU: copies from several threads queue on it.
    std::lock_guard lock(mutex_);
    // Taking the later of the two times gives no credit for an idle link. At 10 GB/s a copy of 1
    // MB takes 100 microseconds: the first of several made back to back returns at once, and the
    // sleep comes when the debt exceeds 200.
    link_free_ = std::max(link_free_, now) + duration;
    done = link_free_;
  }
  // Sleeping costs tens of microseconds, so small copies run up a debt that a later one pays.
  if (done - now > std::chrono::microseconds(200)) std::this_thread::sleep_until(done);
}

void Context::charge(std::int64_t size) {
  // Comes before the lock because use() takes the same mutex.
  use();
  std::lock_guard lock(mutex_);
  std::int64_t needed = bytes_.allocated + size;
  // Freed bytes stay reserved, as in a caching allocator, so the ledger is consulted only when the
  // reserve must grow. With 100 reserved and 60 allocated, 30 more fit without it, while 50 more
  // raise the reserve to 110.
  if (needed > bytes_.reserved) {
    // Under the GPU's lock, so that two processes cannot both take the last bytes.
    const Ledger::GpuLock claiming(ledger_, index_);
    account_->allocated_bytes = needed;
    if (ledger_.used_bytes(index_, claiming) > gpu_.memory) {
      // The claim goes back to the old reserve before the free bytes are counted, so that the
      // message does not count the failed request as used.
      account_->allocated_bytes = bytes_.reserved;
      const std::int64_t free = gpu_.memory - ledger_.used_bytes(index_, claiming);
      TORCH_CHECK_WITH(OutOfMemoryError, false, "CUDA out of memory. Tried to allocate ", size,
                       " bytes on ", gpu_.uuid, ", which has ", std::max<std::int64_t>(0, free),
                       " of ", gpu_.memory, " free.");
    }
    bytes_.reserved = needed;
  }
  bytes_.allocated = needed;
  bytes_.peak_allocated = std::max(bytes_.peak_allocated, bytes_.allocated);
  bytes_.peak_reserved = std::max(bytes_.peak_reserved, bytes_.reserved);
}

void Context::refund(std::int64_t size) {
  // A forked child may free tensors that its parent made. It must not even take the mutex, which
  // another thread of the parent may have held at the fork.
  if (is_inherited()) return;
  std::lock_guard lock(mutex_);
  bytes_.allocated -= size;
}

void Context::empty_cache() {
  std::lock_guard lock(mutex_);
  // Only lowers the claim, so unlike charge() it needs no GPU lock: it cannot push the total over
  // the limit.
  account_->allocated_bytes = bytes_.reserved = bytes_.allocated;
}

void Context::reset_peaks() {
  std::lock_guard lock(mutex_);
  bytes_.peak_allocated = bytes_.allocated;
  bytes_.peak_reserved = bytes_.reserved;
}

Context::Bytes Context::bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::int64_t Context::free_bytes() const {
  // Counts the claims of every process, and never goes below 0.
  return std::max<std::int64_t>(0, gpu_.memory - ledger_.used_bytes(index_));
}

// The flag carries the machine's index of the GPU, which differs from the CUDA device number when
// CUDA_VISIBLE_DEVICES reorders or hides GPUs.
bool Context::is_busy() const { return ledger_.has_flag("busy." + std::to_string(index_)); }

bool Context::is_inherited() const { return fork_depth_ != fork_depth; }

c10::DeviceIndex device_count() { return static_cast<c10::DeviceIndex>(contexts().size()); }

Context& context(c10::DeviceIndex device) {
  TORCH_CHECK(device_count() > 0, "No CUDA GPUs are available");
  TORCH_CHECK(device >= 0 && device < device_count(), "CUDA error: invalid device ordinal ",
              static_cast<int>(device));
  Context& found = *contexts()[device];
  // Checked on each lookup, since a child inherits the opened list and would otherwise charge its
  // parent's account.
  TORCH_CHECK(!found.is_inherited(), "Cannot re-initialize CUDA in forked subprocess");
  return found;
}

c10::DeviceIndex& current_device() {
  // Each thread has its own current device and starts at 0.
  thread_local c10::DeviceIndex device = 0;
  return device;
}

c10::Device resolve(std::optional<c10::Device> device) {
  // A device without an index becomes the current CUDA device whatever its type, so callers that
  // may hold a CPU device must test for it first.
  return device && device->has_index() ? *device : c10::Device(c10::kCUDA, current_device());
}

c10::Allocator* device_allocator() {
  static auto* allocator = new Allocator;
  return allocator;
}

void hold_blas_workspace() { blas_workspaces().hold(context(current_device())); }

void clear_blas_workspaces() { blas_workspaces().clear(); }

c10::Allocator* pinned_allocator() { return pinned_memory(); }

bool is_pinned(const void* data) { return pinned_memory()->holds(data); }

// Unlike device_count(), this leaves CUDA_VISIBLE_DEVICES open to change.
EMULATOR_EXPORT int cuda_peek_device_count() {
  std::optional<Ledger> ledger = Ledger::current();
  return ledger ? static_cast<int>(visible_gpus(*ledger).size()) : 0;
}

// -1 if the ledger cannot be written: no exception may cross into ctypes.
EMULATOR_EXPORT int cuda_device_count() try {
  return device_count();
} catch (const std::exception&) {
  return -1;
}

EMULATOR_EXPORT const char* cuda_device_uuid(int device) {
  return contexts().at(device)->gpu().uuid.c_str();
}

EMULATOR_EXPORT bool cuda_is_in_bad_fork() {
  // Reads the list directly, because contexts() would open it. The contexts of a list are made
  // together in one process, so the first speaks for all.
  const Contexts* opened = opened_contexts;
  return opened != nullptr && !opened->empty() && opened->front()->is_inherited();
}

EMULATOR_EXPORT void cuda_forget_devices() {
  // The workspaces go first, as they are keyed by the contexts about to be forgotten. The old list
  // is not deleted: blocks still alive refer to their contexts and refund them when freed.
  clear_blas_workspaces();
  opened_contexts = nullptr;
  current_device() = 0;
}

EMULATOR_EXPORT void cuda_clear_blas_workspaces() { clear_blas_workspaces(); }

EMULATOR_EXPORT std::int64_t cuda_device_memory(int device) {
  return contexts().at(device)->gpu().memory;
}

// Null, or why CUDA refuses to make a context on the device. Exceptions may not cross into ctypes.
EMULATOR_EXPORT const char* cuda_use_device(int device) {
  // Keeps the message alive after the return. The pointer holds until the next refusal on the same
  // thread.
  thread_local std::string refusal;
  try {
    context(static_cast<c10::DeviceIndex>(device)).use();
    return nullptr;
  } catch (const c10::Error& error) {
    refusal = error.what_without_backtrace();
    return refusal.c_str();
  }
}

}  // namespace emulator
