// morvane.env: the settings, and the job state that the launcher hands down.

#include "interop/interop.h"
#include "morvane/job_state.h"
#include "morvane/job_variables.h"
#include "morvane/settings.h"

namespace morvane {
namespace {

using namespace interop;

auto switch_in(const char* variable) {
  return [variable] { return settings::is_on(variable); };
}

auto text_in(const char* variable, const char* fallback) {
  return [variable, fallback] { return std::string(variables::read(variable, fallback)); };
}

// The job holds no GPU while it loads; its first device phase asks for one.
bool set_initial_device(nb::handle /*kiv_client*/) {
  job_state::start_on_cpu();
  return true;
}

}  // namespace

INTEROP_MODULE(env, m) {
  m.doc("The settings, and the job state that the launcher hands down in the environment.");

  m.constant("ENVKEY_GPUID", variables::kGpuId);
  m.constant("ENVKEY_JOB_STATUS", variables::kJobStatus);
  m.constant("ENVKEY_JOB_UUID", variables::kJobUuid);
  m.constant("ENVKEY_WITHOUT_KIV", variables::kWithoutKiv);
  m.constant("ENVKEY_HISTORY_PATH", variables::kHistoryPath);
  m.constant("ENVKEY_CHECKPOINTS_TOPDIR", variables::kCheckpointsTopdir);
  m.constant("STATUS_ALLOC_CPU", job_state::kAllocCpu);
  m.constant("STATUS_JOB_START", job_state::kJobStart);
  m.constant("STATUS_JOB_EXIT", job_state::kJobExit);

  m.def("get_config_log_level", settings::log_level, returns("str"));
  m.def("get_config_server_addr_port", settings::server, returns("tuple[str, int]"));
  m.def("get_config_use_restart", switch_in(variables::kUseRestart), returns("bool"));
  m.def("get_config_enable_auto", switch_in(variables::kEnableAuto), returns("bool"));
  m.def("get_config_without_kiv", switch_in(variables::kWithoutKiv), returns("bool"));
  m.def("get_config_checkpoints_topdir", settings::checkpoint_directory, returns("str"),
        doc("This job's checkpoint directory. Its first use makes it, private to the user, and it\n"
            "ends with the job."));
  m.def(
      "get_config_switching_granularity", [] { return "epoch"; }, returns("str"),
      doc("For subclasses and programs; the allocators do not act on it."));

  m.def("get_inherited_job_id", job_state::job_id, returns("str"));
  m.def("get_inherited_job_status", text_in(variables::kJobStatus, job_state::kJobStart),
        returns("str"));
  m.def("get_inherited_gpu_id", text_in(variables::kGpuId, job_state::kAllocCpu), returns("str"),
        doc("The UUIDs of the GPUs that this process sees, joined by commas, or the CPU marker."));
  m.def("get_inherited_pipeno", job_state::status_pipe, returns("Optional[int]"),
        doc("The status pipe's descriptor, or None if the launcher's pipe did not reach here."));

  m.def("is_gpu", job_state::is_gpu, arg("device_id", "str"), returns("bool"));
  m.def("is_gpu_uuid", job_state::is_gpu_uuid, arg("text", "str"), returns("bool"));

  m.def("set_new_job_id", job_state::start_new_job, returns("str"));
  m.def("open_pipe_for_child_write", job_state::open_status_pipe, returns("tuple[int, int]"));
  m.def("set_all_devices_visible", job_state::show_all_gpus, returns("None"));
  m.def("set_initial_device_with_kiv", set_initial_device, arg("kiv_client", "Client"),
        returns("bool"));
  m.def("set_distributed_backend", job_state::set_distributed_backend, arg("name", "str"),
        returns("None"));
}

}  // namespace morvane
