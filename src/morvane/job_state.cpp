#include "morvane/job_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "interop/interop.h"
#include "morvane/job_variables.h"
#include "morvane/nvml_session.h"
#include "morvane/settings.h"

namespace morvane::job_state {
namespace {

using namespace interop;

// A descriptor's number proves nothing: a process in between may have closed it, and the number may
// now be a file of the user's. So the pipe is named by what it is, too.
std::string describe_pipe(int descriptor) {
  struct stat status = {};
  if (fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) return {};
  return format("{}:{}:{}", descriptor, status.st_dev, status.st_ino);
}

std::string all_gpu_uuids(const Nvml& nvml) {
  std::string joined;
  for (const std::string& uuid : nvml.uuids()) joined += (joined.empty() ? "" : ",") + uuid;
  return joined;
}

}  // namespace

bool is_gpu_uuid(const std::string& text) {
  constexpr std::size_t kPrefixLength = 4;
  return (text.starts_with("GPU-") || text.starts_with("MIG-")) && text.size() > kPrefixLength &&
         text.find_first_not_of("0123456789abcdefABCDEF-", kPrefixLength) == std::string::npos;
}

bool is_gpu(const std::string& device_id) {
  return is_gpu_uuid(device_id.substr(0, device_id.find(',')));
}

std::string start_new_job() {
  std::string id = text_of(import_from("uuid", "uuid4")());
  environment().put(variables::kJobUuid, id);
  environment().put(variables::kLaunchDirectory, Os::imported().working_directory());
  // A launcher that runs inside another job must not pass that job's status on.
  environment().erase(variables::kJobStatus);
  return id;
}

std::pair<int, int> open_status_pipe() {
  std::array<int, 2> ends = {};
  // A packet pipe: two messages never merge in one read.
  if (pipe2(ends.data(), O_CLOEXEC | O_DIRECT) != 0) raise_errno();
  environment().put(variables::kStatusPipe, describe_pipe(ends[1]));
  return {ends[0], ends[1]};
}

void show_all_gpus() {
  if (settings::is_on(variables::kWithoutKiv)) return;
  const std::string uuids = ask_nvml(all_gpu_uuids);
  environment().put(variables::kGpuId, uuids.empty() ? kAllocCpu : uuids);
}

void start_on_cpu() { environment().put(variables::kGpuId, kAllocCpu); }

void set_distributed_backend(const std::string& name) {
  environment().put(variables::kDistributedBackend, name);
}

std::string job_id() {
  const std::string value(variables::read(variables::kJobUuid));
  if (value.empty()) {
    raise(PyExc_RuntimeError, "{} is not set: start the program with `dunmor`",
          variables::kJobUuid);
  }
  return try_except([&] { return text_of(import_from("uuid", "UUID")(value)); }, PyExc_ValueError,
                    [&](nb::handle) -> std::string {
                      raise(PyExc_ValueError, "{} must be a UUID, not {!r}", variables::kJobUuid,
                            value);
                    });
}

std::optional<int> status_pipe() {
  const std::string expected(variables::read(variables::kStatusPipe));
  int descriptor = -1;
  std::from_chars(expected.data(), expected.data() + expected.size(), descriptor);
  if (descriptor < 0 || describe_pipe(descriptor) != expected) return std::nullopt;
  return descriptor;
}

}  // namespace morvane::job_state
