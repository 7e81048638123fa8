// gpu_assigner.server: lends this host's GPUs to the jobs that call it.

#include "gpu_assigner/server/call_threads.h"
#include "gpu_assigner/server/command.h"
#include "gpu_assigner/server/service.h"

namespace gpu_assigner::server {

using namespace interop;

// The imports run first because `global` looks names up in this module: the class below needs
// `GPUAssignerServicer` as its base, and request handling later finds `UUID` and
// `GPUAllocateRequest` the same way.
INTEROP_MODULE(server, m) {
  m.doc("Lends this host's GPUs to the jobs that call it.");
  m.import("grpc");
  m.import("threading");
  m.import_from("threading", {"Thread"});
  m.import_from("concurrent.futures", {"Executor", "Future"});
  m.import_from("uuid", {"UUID"});
  m.import_from("gpu_assigner.config", {"Config"});
  m.import_from("gpu_assigner.pendrel", {"Pendrel"});
  m.import("gpu_assigner.proto.nolwen", "pb2");
  m.import_from("gpu_assigner.proto.wendral",
                {"GPUAssignerServicer", "add_GPUAssignerServicer_to_server"});
  m.import_from("gpu_assigner.scheduler",
                {"GPUAllocateRequest", "GPUReleaseRequest", "RealTimeClock"});
  m.add_logger();

  const Parameter request = arg("request");
  const Parameter context = arg("context");
  // The Python names are the protocol's, and each overrides the base class's method of that name.
  // A misspelt one would leave the base's method to answer. `create` runs last, since it builds
  // the class from what was declared before it, and binds `Servicer` in the module.
  servicer_class = Class("Servicer", {global("GPUAssignerServicer")})
                       .doc("Answers the protocol's calls with the GPUs of one policy.")
                       .def("__init__", &Servicer::init, arg("policy", "Scheduler"),
                            arg("probes", "list[GPUDevice]"), returns("None"))
                       .def("CreateJob", &Servicer::create_job, request, context)
                       .def("AllocRequest", &Servicer::allocate, request, context)
                       .def("Release", &Servicer::release_gpus, request, context)
                       .def("DeleteJob", &Servicer::delete_job, request, context)
                       .def("GetAllInitialGPUDevices", &Servicer::list_devices, request, context)
                       .def("GetOneUpdatedGPUDevice", &Servicer::measure_device, request, context)
                       .create();

  declare_call_threads();
  // Blocks its caller until the server is told to stop. Python code that calls `main` takes on the
  // precondition of `run_command`: no other threads yet.
  m.def("main", run_command, returns("None"), doc("The gpu_assigner_server command."));
}

}  // namespace gpu_assigner::server
