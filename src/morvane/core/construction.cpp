#include "morvane/core/construction.h"

namespace morvane {

using namespace interop;

// Every setting, the CPU marker and `new_client` are names that the module imports, looked up on it
// at each use: a program or a test may replace one there, and the allocator then obeys it.
void NewAllocator::init(nb::handle model, nb::handle optimizer, nb::handle scheduler,
                        nb::handle device, std::int64_t num_request_gpu, bool is_primary) const {
  set("use_restart", global("get_config_use_restart")());
  set("pipeno", global("get_inherited_pipeno")());
  if (num_request_gpu < 1) {
    raise(PyExc_ValueError, "num_request_gpu must be greater than or equal to 1, but {} was given",
          num_request_gpu);
  }
  // The launcher hands a restarted process one device, so the other GPUs would sit booked and idle.
  if (use_restart() && num_request_gpu > 1) {
    raise(PyExc_RuntimeError,
          "Restart mode gives a process one GPU, but num_request_gpu is {}: ask for 1, or unset "
          "KIV_USE_RESTART",
          num_request_gpu);
  }
  join_job(num_request_gpu, is_primary);

  set("tmp_dir", global("get_config_checkpoints_topdir")());
  set("last_gpu_id", use_restart() ? global("get_inherited_gpu_id")() : global("STATUS_ALLOC_CPU"));
  set_gpu_given_back(false);
  set_last_memory_usage(std::nullopt);
  set("switch_granularity", global("get_config_switching_granularity")());
  set("job_status", global("get_inherited_job_status")());

  register_objects("models", model);
  register_objects("optimizers", optimizer);
  register_objects("schedulers", scheduler);
  set_on_device(false);
  set("device_set", get_device_set(device));
  set("state_dict", nb::dict());
}

void NewAllocator::join_job(std::int64_t num_request_gpu, bool is_primary) const {
  const auto server = as<std::vector<nb::object>>(global("get_config_server_addr_port")());
  if (server.size() != 2) {
    raise(PyExc_ValueError, "expected the server's address and port, got {!r}", server);
  }
  set("job_id", global("get_inherited_job_id")());
  // Without the pipe the first hand-over would look like the job's end, and lose its checkpoints.
  if (use_restart() && pipeno().is_none()) {
    raise(PyExc_RuntimeError,
          "Restart mode needs the status pipe of `dunmor`, which did not reach this process "
          "(torchrun, for one, does not pass it on)");
  }
  set("num_request_gpu", num_request_gpu);
  set("is_primary", is_primary);
  if (this->is_primary()) set("client", global("new_client")(job_id(), server[0], server[1]));
}

void NewAllocator::register_objects(const char* attribute, nb::handle one_or_many) const {
  if (one_or_many.is_none()) return;
  const bool is_list = nb::isinstance<nb::list>(one_or_many);
  attr(attribute) = is_list ? nb::borrow(one_or_many) : to_python(std::vector{one_or_many});
}

nb::object get_device_set(nb::handle kind) {
  const auto is = [&](const char* name) { return equal(kind, nb::str(name)); };
  if (is("any")) return nb::set(nb::make_tuple("cpu", "cuda"));
  if (is("cpu")) return nb::set(nb::make_tuple("cpu"));
  if (is("gpu") || is("cuda")) return nb::set(nb::make_tuple("cuda"));
  return nb::none();
}

}  // namespace morvane
