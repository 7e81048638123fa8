/*
 * Keeps the machine's state in plain files: text files read afresh at each call, and account files
 * mapped shared, so that what one process stores the others see without a message. An account's
 * file name carries the GPU, the process id and its start time. for_each_account() lists the names
 * and drops those whose process has ended, so what a killed process leaves behind stops counting
 * with no cleanup. Totals are counted under GpuLock, which pairs a mutex inside the process with
 * flock() between processes.
 */
#include "ledger.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <utility>

namespace emulator {
namespace {

// A process counts as using its GPU fully for this long after a kernel.
constexpr std::int64_t kSamplePeriodMs = 1000;

// The monotonic clock is one for the whole system, so a stamp from one process compares with
// another's. 5 s and 250'000'000 ns give 5250.
std::int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// Empty if unreadable. File streams would throw when a process ends in the middle of a read.
std::string read_file(const std::string& path) {
  std::string text;
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return text;
  char chunk[1024];
  for (ssize_t size; (size = read(file, chunk, sizeof chunk)) > 0;) text.append(chunk, size);
  close(file);
  return text;
}

MappedAccount map_account(const std::string& path, int open_flags) {
  int file = open(path.c_str(), O_RDWR | O_CLOEXEC | open_flags, 0600);
  if (file < 0) return nullptr;
  // Readers size the file too, since they may find it before its creator has done so.
  void* memory = MAP_FAILED;
  // Growing a new file fills it with zeros, an empty account; a file of full size keeps its
  // contents. Touching a mapped page of an empty file would raise SIGBUS.
  if (ftruncate(file, sizeof(Account)) == 0) {
    memory = mmap(nullptr, sizeof(Account), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  }
  // The mapping stays valid without the descriptor.
  close(file);
  return MappedAccount(memory == MAP_FAILED ? nullptr : static_cast<Account*>(memory));
}

std::int64_t bytes_of(const Account& account) {
  return account.allocated_bytes + account.booked_bytes + account.context_bytes;
}

int utilization_of(const Account& account) {
  // A booking overrides what the kernels say. Without one, a kernel at 5000 ms gives 100 until
  // 5999 and 0 from 6000.
  if (account.booked_utilization > 0) return static_cast<int>(account.booked_utilization);
  std::int64_t last_kernel = account.last_kernel_ms;
  return last_kernel > 0 && now_ms() - last_kernel < kSamplePeriodMs ? 100 : 0;
}

// Held with every GPU's lock, and taken before a fork, so that no child is born with a GPU's lock:
// it would keep it for good if its parent were killed before letting go.
std::mutex& held_in_this_process() {
  static std::mutex held;
  return held;
}

[[gnu::constructor]] void hold_back_forks() {
  // The handlers run before the fork, then in the parent, then in the child. The thread that took
  // the mutex is the one that lives on in the child, so each side can unlock its own copy.
  pthread_atfork([] { held_in_this_process().lock(); }, [] { held_in_this_process().unlock(); },
                 [] { held_in_this_process().unlock(); });
}

}  // namespace

// Relaxed is enough, as the stamp publishes no other data.
void Account::note_kernel() { last_kernel_ms.store(now_ms(), std::memory_order_relaxed); }

void Unmap::operator()(Account* account) const { munmap(account, sizeof(Account)); }

std::optional<std::uint64_t> process_start_time(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command's name, field 2, may itself hold spaces and parentheses.
  std::size_t name_end = stat.rfind(')');
  // Also the way out for a process that is gone, whose text is empty.
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  std::string skipped;
  std::uint64_t start_time = 0;
  fields >> state;
  // The state was field 3. This skips fields 4 to 21, so the next read is field 22, the start
  // time.
  for (int field = 4; field < 22; ++field) fields >> skipped;
  // A zombie keeps its entry in /proc until it is reaped, so its state must be checked.
  if (!(fields >> start_time) || state == "Z" || state == "X") return std::nullopt;
  return start_time;
}

std::optional<Ledger> Ledger::current() {
  const char* directory = std::getenv("GPU_EMULATOR_MACHINE");
  if (directory == nullptr || *directory == '\0') return std::nullopt;
  return Ledger(directory);
}

std::vector<Gpu> Ledger::gpus() const {
  std::vector<Gpu> gpus;
  std::istringstream lines(read_file(directory_ + "/gpus"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Gpu gpu;
    std::string mode;
    // A malformed line ends the list. Skipping it would shift the index of every GPU after it.
    if (!(fields >> gpu.uuid >> gpu.bus_id >> gpu.memory)) break;
    // The mode may be missing, which leaves the GPU not exclusive.
    gpu.exclusive = fields >> mode && mode == "exclusive";
    gpus.push_back(gpu);
  }
  return gpus;
}

Settings Ledger::settings() const {
  Settings settings;
  std::istringstream lines(read_file(directory_ + "/settings"));
  std::string name;
  double value = 0;
  // Stops at the first value that is no number. Unknown names are passed over, and settings not
  // named stay zero.
  while (lines >> name >> value) {
    if (name == "context_memory") settings.context_memory = static_cast<std::int64_t>(value);
    if (name == "copy_bandwidth") settings.copy_bandwidth = value * 1e9;
  }
  return settings;
}

bool Ledger::has_flag(const std::string& name) const {
  return access((directory_ + "/flags/" + name).c_str(), F_OK) == 0;
}

MappedAccount Ledger::open_account(int gpu, int pid) const {
  std::optional<std::uint64_t> start_time = process_start_time(pid);
  if (!start_time) return nullptr;
  std::ostringstream path;
  // For example accounts/0.4242.98765. A later process with the same id has another start time,
  // hence an account of its own.
  path << directory_ << "/accounts/" << gpu << '.' << pid << '.' << *start_time;
  return map_account(path.str(), O_CREAT);
}

Ledger::GpuLock::GpuLock(const Ledger& ledger, int gpu) {
  // Taken before the file is opened and released after it is closed. A child forked in between
  // would share the open file, and flock() belongs to that. One mutex serves all GPUs, so a thread
  // that holds one GPU's lock must not ask for another's.
  held_in_this_process().lock();
  file_ = open((ledger.directory_ + "/locks." + std::to_string(gpu)).c_str(),
               O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A signal may interrupt the wait, which then starts again.
  while (file_ >= 0 && flock(file_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

Ledger::GpuLock::~GpuLock() {
  if (file_ >= 0) {
    flock(file_, LOCK_UN);
    close(file_);
  }
  held_in_this_process().unlock();
}

template <class Visit>
void Ledger::for_each_account(int gpu, Visit visit) const {
  std::string accounts = directory_ + "/accounts/";
  DIR* listing = opendir(accounts.c_str());
  if (listing == nullptr) return;
  // A visit may pause for long, so the names are gathered first; accounts made meanwhile are not
  // visited.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  closedir(listing);
  // In one order, which a test can foresee.
  std::ranges::sort(names);
  for (const std::string& name : names) {
    int index = 0;
    int pid = 0;
    std::uint64_t start_time = 0;
    // Skips the entries "." and ".." too.
    if (std::sscanf(name.c_str(), "%d.%d.%" SCNu64, &index, &pid, &start_time) != 3) continue;
    // An ended process has no start time, and a reused id has a different one; neither equals the
    // number in the name.
    if (index != gpu || process_start_time(pid) != start_time) continue;
    // Without O_CREAT, a file removed since the listing is skipped, not made anew.
    if (MappedAccount account = map_account(accounts + name, 0)) visit(pid, *account);
  }
}

std::vector<Usage> Ledger::usage(int gpu) const {
  std::vector<Usage> usage;
  for_each_account(gpu, [&](int pid, const Account& account) {
    usage.push_back({pid, utilization_of(account), bytes_of(account), account.context_since_ns});
  });
  // File names sort as text, which puts process 10 before process 9.
  std::ranges::sort(usage, {}, &Usage::pid);
  return usage;
}

// The temporary lock lives until the whole expression ends, so it covers the count.
std::int64_t Ledger::used_bytes(int gpu) const { return used_bytes(gpu, GpuLock(*this, gpu)); }

std::int64_t Ledger::used_bytes(int gpu, const GpuLock& /*held*/) const {
  std::int64_t total = 0;
  bool is_first = true;
  for_each_account(gpu, [&](int /*pid*/, const Account& account) {
    total += bytes_of(account);
    if (std::exchange(is_first, false)) pause_if_asked();
  });
  return total;
}

void Ledger::pause_if_asked() const {
  const std::string flag = directory_ + "/flags/pause_count." + std::to_string(getpid());
  if (access(flag.c_str(), F_OK) != 0) return;
  // Tells the test that the process has stopped. The caller's GPU lock stays held during the wait.
  close(open((flag + "/paused").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  while (access(flag.c_str(), F_OK) == 0) usleep(1000);
}

}  // namespace emulator
