// morvane.dunmor: the launcher, which runs a user's command as a job of the GPU assigner.

#include "morvane/launcher/child.h"
#include "morvane/launcher/collector.h"
#include "morvane/launcher/command_line.h"
#include "morvane/launcher/job.h"
#include "morvane/launcher/run_loop.h"

namespace morvane::launcher {
namespace {

using namespace interop;

// Bound at its first use, as `from morvane.noop import NoopClass as NoopClient` would bind it at
// load. Only --without-kiv needs it, and its module loads NVML, which costs a job's every start.
nb::object bind_on_first_use(const std::string& name) {
  if (name != "NoopClient") {
    raise(PyExc_AttributeError, "module {!r} has no attribute {!r}", global("__name__"), name);
  }
  const nb::object value = import_from("morvane.noop", "NoopClass");
  set_global("NoopClient", value);
  return value;
}

// What the launcher imports it looks up here at each use, so that a test or a program that replaces
// one of these names on this module (`Popen`, `set_distributed_backend`) is obeyed. Its own
// functions, and the texts that it shares with morvane.env, it reaches in C++.
void import_names(const Module& m) {
  for (const char* name : {"os", "sys", "argparse", "signal"}) m.import(name);
  m.import_from("subprocess", {"Popen"});
  m.import_from("uuid", {"UUID"});
  m.import_from("threading", {"Thread"});
  m.import_from("time", {"sleep"});
  m.import_from("shutil", {"rmtree"});
  m.import_from("morvane.env",
                {"ENVKEY_GPUID", "ENVKEY_JOB_STATUS", "ENVKEY_JOB_UUID", "ENVKEY_WITHOUT_KIV",
                 "ENVKEY_HISTORY_PATH", "ENVKEY_CHECKPOINTS_TOPDIR", "STATUS_JOB_EXIT",
                 "STATUS_ALLOC_CPU", "STATUS_JOB_START"});
  m.import_from(
      "morvane.env",
      {"get_config_log_level", "get_config_server_addr_port", "get_config_use_restart",
       "get_config_enable_auto", "get_config_checkpoints_topdir", "get_config_without_kiv",
       "open_pipe_for_child_write", "set_new_job_id", "set_all_devices_visible",
       "set_initial_device_with_kiv", "set_distributed_backend", "is_gpu_uuid"});
  m.import_from("gpu_assigner", {"new_client"});
  m.constant("KivClient", import_from("gpu_assigner.client", "Client"));
  m.import_from("gpu_assigner.client",
                {"JobEnvironment", "GenericJobEnvironment", "TorchrunEnvironment"});
  m.import_from("morvane.history", {"record_history"});
}

// Loading gRPC and protobuf makes thousands of objects that last as long as the process. A
// collection meanwhile would only walk through them, again and again, and so would the first one
// after. They go to the oldest generation at once, where collections would move them in the end,
// with every other object of the process; not if a program has frozen some, which would be thawed.
void import_without_collecting(const Module& m) {
  const auto collector = Collector::of_this_process();
  const bool was_collecting = collector.is_enabled();
  collector.disable();
  try_finally([&] { import_names(m); },
              [&] {
                if (!collector.has_frozen_objects()) collector.age_all_objects();
                if (was_collecting) collector.enable();
              });
}

}  // namespace

INTEROP_MODULE(dunmor, m) {
  import_without_collecting(m);
  m.def("__getattr__", bind_on_first_use, arg("name", "str"));

  const Logger log = m.add_logger("_logger");
  log.add_handler(Logging::imported().stream_handler());
  const nb::object level = global("get_config_log_level")();
  m.constant("log_level", level);
  log.set_level(level);

  m.def("_init_kiv_client", register_job, arg("job_env", "JobEnvironment"),
        returns("tuple[UUID, KivClient]"));
  m.def("_signal_handler", make_signal_handler, arg("kiv_client", "KivClient"),
        arg("proc", "Optional[Popen[bytes]]") = nb::none(),
        returns("Callable[[int, Optional[FrameType]], None]"));
  m.def("_handle_message", handle_message, arg("message", "str"), returns("bool"));
  m.def("_check_gpu_utilization_polling", signal_periodically, arg("proc", "Popen[bytes]"),
        arg("interval", "float") = kSignalInterval, returns("None"));
  m.def("_parse_cmdline", parse_command_line, returns("tuple[list[str], JobEnvironment]"));
  m.def("main", launch, decorated(global("record_history")), returns("None"));
}

}  // namespace morvane::launcher
