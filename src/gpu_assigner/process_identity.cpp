#include "gpu_assigner/process_identity.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <sstream>

namespace gpu_assigner {
namespace {

// Both return an empty text on failure.

std::string read_small_file(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return {};
  std::array<char, 1024> buffer;
  const ssize_t size = read(descriptor, buffer.data(), buffer.size());
  close(descriptor);
  return size < 0 ? std::string() : std::string(buffer.data(), size);
}

std::string read_link(const char* path) {
  std::array<char, 64> buffer;
  const ssize_t size = readlink(path, buffer.data(), buffer.size());
  return size < 0 ? std::string() : std::string(buffer.data(), size);
}

struct Status {
  char state = 0;
  int threads = 0;
  std::uint64_t start_time = 0;

  // A process whose main thread has ended shows as a zombie too, while its other threads go on.
  bool has_ended() const { return (state == 'Z' || state == 'X') && threads <= 1; }
};

void skip_fields(std::istream& fields, int count) {
  for (std::string field; count > 0; --count) fields >> field;
}

std::optional<Status> read_status(int pid) {
  const std::string line = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command's name in parentheses, and may hold any character.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;

  std::istringstream fields(line.substr(name_end + 1));
  Status status;
  fields >> status.state;  // Field 3 in proc(5).
  skip_fields(fields, 16);
  fields >> status.threads;  // Field 20.
  skip_fields(fields, 1);
  fields >> status.start_time;  // Field 22.
  return fields ? std::optional(status) : std::nullopt;
}

std::optional<std::string> this_scope() {
  // A /proc that was mounted for another PID namespace lists other processes under our numbers.
  if (read_link("/proc/self") != std::to_string(getpid())) return std::nullopt;
  const std::string boot = read_small_file("/proc/sys/kernel/random/boot_id");
  const std::string pids = read_link("/proc/self/ns/pid");
  if (boot.empty() || pids.empty()) return std::nullopt;
  // A time namespace, on kernels that have them, shifts the start times.
  return boot.substr(0, boot.find('\n')) + pids + read_link("/proc/self/ns/time");
}

// What `describe_this_process` found, and for which process id. Its callers hold the interpreter's
// lock. Not thread-local, so that the fork handler only stores a number: a child of a process with
// other threads may deadlock on anything more.
int described_pid = 0;
std::string description;

}  // namespace

bool Process::is_running() const {
  if (const auto status = read_status(pid)) {
    return status->start_time == start_time && !status->has_ended();
  }
  // /proc may hide other users' processes, and reading it may fail for want of descriptors.
  return kill(pid, 0) == 0 || errno != ESRCH;
}

std::optional<std::string> describe_this_process() {
  // Reading /proc at each call made a call a sixth slower, and the answer holds until a fork. A
  // child made by fork() may even have its parent's id, in a PID namespace of its own. A failure
  // is not kept.
  static const int forget_at_fork = pthread_atfork(nullptr, nullptr, [] { described_pid = 0; });
  (void)forget_at_fork;
  const int pid = getpid();
  if (pid == described_pid) return description;

  const auto scope = this_scope();
  const auto status = read_status(pid);
  if (!scope || !status) return std::nullopt;
  description = std::to_string(pid) + ' ' + std::to_string(status->start_time) + ' ' + *scope;
  described_pid = pid;
  return description;
}

std::optional<Process> find_process(std::string_view description) {
  static const std::optional<std::string> our_scope = this_scope();

  std::istringstream fields{std::string(description)};
  Process process;
  std::string scope;
  fields >> process.pid >> process.start_time >> scope;
  if (!fields || process.pid <= 0 || scope != our_scope) return std::nullopt;
  return process;
}

}  // namespace gpu_assigner
