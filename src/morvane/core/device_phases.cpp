#include "morvane/core/device_phases.h"

#include "morvane/core/construction.h"

namespace morvane {
namespace {

using namespace interop;
using DeviceIds = std::vector<std::string>;

std::string cpu_id() { return global<std::string>("STATUS_ALLOC_CPU"); }

nb::object releasing_always() {
  return ReleasePolicies(defined_class(release_policy_class)).always();
}

bool is_on_gpu(const Allocator& self) { return truth(global("is_gpu")(self.last_gpu_id())); }

// The checkpoint comes first: if saving fails, the launcher must not start another run.
void hand_over(const Allocator& self, const std::string& message, int exit_status) {
  self.save_checkpoint();
  global<Os>("os").write(self.pipeno(), message);
  // The module's own `sys`, looked up at each use, so that replacing it there takes effect.
  global<Sys>("sys").exit(exit_status);
}

// What was measured wins over what the program guesses.
nb::object memory_hint(const Allocator& self, std::optional<std::int64_t> guess) {
  const std::int64_t measured = self.last_memory_usage().value_or(0);
  const std::int64_t bytes = measured != 0 ? measured : guess.value_or(0);
  if (bytes == 0) return nb::none();
  return builtin("dict")("hint_type"_a = measured != 0 ? "measurement" : "user_hint",
                         "n_bytes"_a = bytes);
}

// A short grant is given back at once: no later phase would release what the job never records.
DeviceIds granted_ids(const Allocator& self, const gpu_assigner::pb::AllocReply& reply,
                      std::int64_t wanted) {
  DeviceIds ids;
  for (const gpu_assigner::pb::GPUInfo& gpu : reply.gpu_info_list()) ids.push_back(gpu.gpu_uuid());
  if (std::ssize(ids) < wanted) {
    self.client().release_gpus();
    raise(PyExc_RuntimeError, "AllocRequest: asked for {} GPUs but was granted {}", wanted,
          ids.size());
  }
  return ids;
}

std::string described(nb::handle hint) {
  if (hint.is_none()) return "a job that gave no memory hint";
  const bool measured = hint["hint_type"].equal(nb::str("measurement"));
  return format("{} bytes, as {}", hint["n_bytes"], measured ? "measured" : "hinted");
}

DeviceIds obtain_devices(const Allocator& self, nb::handle device,
                         std::optional<std::int64_t> memory_usage_hint) {
  const Collection<std::string> acceptable(
      builtin("set").attr("intersection")(self.device_set(), get_device_set(device)));
  const std::int64_t count = self.num_request_gpu();
  if (acceptable.contains("cuda")) {
    const bool cpu_will_do = acceptable.contains("cpu");
    const nb::object hint = memory_hint(self, memory_usage_hint);
    const auto reply = self.client().alloc_request(hint, cpu_will_do, count);
    if (reply.assigned()) return granted_ids(self, reply, count);
    if (!cpu_will_do) {
      // The text below is fixed; this line says what the server could not give.
      logger().error("The server refused {} GPU(s) for {}, and the CPU will not do", count,
                     described(hint));
      raise(PyExc_RuntimeError,
            "Failed to allocate GPUs possibly due to insufficient GPU resources installed in the "
            "system");
    }
  }
  // The program may have lowered the count since the constructor checked it.
  return DeviceIds(std::max<std::int64_t>(count, 1), cpu_id());
}

void measure_memory(const Allocator& self) {
  const auto used = as<std::optional<std::int64_t>>(global("get_gpu_memory_used_by_process_nvml")(
      self.last_gpu_id(), global<Os>("os").process_id()));
  if (used) self.set_last_memory_usage(used);
}

void give_gpu_back(const Allocator& self) {
  if (self.use_restart()) {
    logger().info("Driver will restart the program to release GPU...");
    hand_over(self, cpu_id(), 1);
  }
  self.cleanup_device_resource();
  if (self.is_primary()) self.client().release_gpus();
  self.set_gpu_given_back(true);
}

}  // namespace

void on_device_begin(const Allocator& self, nb::handle device,
                     std::optional<std::int64_t> memory_usage_hint) {
  if (self.on_device()) {
    raise(PyExc_RuntimeError, "on_device_begin() is called again before calling on_device_end()");
  }
  self.set_on_device(true);
  if (!self.is_primary()) return;

  const DeviceIds ids = obtain_devices(self, device, memory_usage_hint);
  self.set_available_gpu_ids(ids);
  const std::string& own_id = ids.front();
  if (self.use_restart() && self.last_gpu_id() != own_id) {
    logger().info("GPU id is different. Driver will try restart the program...");
    logger().debug("  job_id: {}", self.job_id());
    logger().debug("  last_id: {}", self.last_gpu_id());
    logger().debug("  gpu_id: {}", own_id);
    hand_over(self, own_id, 0);
  }
  self.set_last_gpu_id(own_id);
}

void on_device_end(const Allocator& self, nb::handle release_policy) {
  if (!self.on_device()) {
    raise(PyExc_RuntimeError, "on_device_end() is called before calling on_device_begin()");
  }
  if (is_on_gpu(self)) measure_memory(self);
  if (is_on_gpu(self) && equal(release_policy, releasing_always())) give_gpu_back(self);
  self.set_on_device(false);
}

void finalize(const Allocator& self) {
  if (!is_on_gpu(self)) return;
  if (self.use_restart()) hand_over(self, global<std::string>("STATUS_JOB_EXIT"), 0);
  self.client().release_gpus();
}

}  // namespace morvane
