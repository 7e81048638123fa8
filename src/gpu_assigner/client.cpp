// gpu_assigner.client: one job's calls to the assigner.

#include "gpu_assigner/connection.h"
#include "gpu_assigner/proto/messages.h"

namespace gpu_assigner {
namespace {

using namespace interop;

// Runs the action, and puts `place` in front of a TypeError or ValueError that it raises: those of
// protobuf and of conversions name neither the call nor the value.
template <class Action>
auto naming(const std::string& place, Action&& action) {
  // A tuple works like several types in one `except` clause. Exceptions outside it, such as a
  // KeyError, pass through without the prefix.
  const nb::tuple complaints =
      nb::make_tuple(nb::handle(PyExc_TypeError), nb::handle(PyExc_ValueError));
  // The handler only raises, so its return type is spelled out to agree with the action's.
  return try_except(action, complaints, [&](nb::handle error) -> std::invoke_result_t<Action> {
    // Subclasses match too and come out as the plain base. A UnicodeEncodeError becomes a
    // ValueError, since its own constructor would not accept a single string.
    const bool is_type = PyErr_GivenExceptionMatches(error.ptr(), PyExc_TypeError) != 0;
    const nb::handle type = is_type ? PyExc_TypeError : PyExc_ValueError;
    raise_from(type(format("{}: {}", place, error)), error);
  });
}

// The `self` of the Python class `Client`. Its state lives in attributes of the Python object,
// which is why even the methods that set it are const.
struct Self : Connection {
  using Connection::Connection;

  void init(const std::string& job_uuid, const std::string& address, int port) const {
    set("job_uuid", job_uuid);
    set("address", address);
    set("port", port);
    // Sets `_target`, `_channel` and `_stub`, which send() and its error messages read. A subclass
    // that replaces `__init__` without calling this one has no stub to send through.
    open(address, port);
  }

  // Reads `job_uuid` from the object at each call, so assigning to that attribute changes the job
  // that later requests speak for.
  template <class... Fields>
  nb::object client_info(Fields&&... fields) const {
    return pb::type("ClientInfo")("job_uuid"_a = get("job_uuid"), std::forward<Fields>(fields)...);
  }
};

// Takes any object with these four attributes; its class is not checked. A missing attribute
// raises a plain AttributeError, because it is read outside naming().
nb::object create_job(const Self& self, nb::handle environment) {
  const nb::object info = self.client_info();
  for (const char* field : {"job_spec", "nprocs", "nnodes", "nreqs"}) {
    const nb::object value = environment.attr(field);
    // Fields are assigned one at a time so that a complaint can be tied to its field: an nprocs of
    // '2' gives a TypeError that starts with "CreateJob: the job environment's nprocs '2'".
    naming(format("CreateJob: the job environment's {} {!r}", field, value),
           [&] { info.attr(field) = value; });
  }
  return self.send("CreateJob", pb::type("CreateJobRequest")("client_info"_a = info));
}

// None stays None, which a protobuf constructor takes as a field left unset. Keys other than the
// two below are ignored.
nb::object hint_message(nb::handle hint) {
  if (hint.is_none()) return nb::none();
  for (const char* key : {"hint_type", "n_bytes"}) {
    if (!contains(hint, nb::str(key))) {
      raise(PyExc_KeyError, "AllocRequest: memory_usage_hint {!r} has no {!r}", hint, key);
    }
  }
  const nb::object source = hint["hint_type"];
  const auto name = naming(format("AllocRequest: hint_type {!r}", source),
                           [&] { return as<std::string>(source); });
  // Matching is exact, so "Measurement" is rejected here. The choice further down relies on this
  // check: whatever is not "measurement" must be "user_hint".
  if (name != "measurement" && name != "user_hint") {
    raise(PyExc_ValueError, "AllocRequest: unknown hint_type {!r}", name);
  }
  const nb::object size = hint["n_bytes"];
  // The size is passed on unconverted. Protobuf checks it while the message is built, so the
  // construction has to happen inside naming().
  return naming(format("AllocRequest: n_bytes {!r}", size), [&] {
    return pb::type("MemoryUsageHint")(
        "hint_type"_a = name == "measurement" ? "Measurement" : "UserHint", "n_bytes"_a = size);
  });
}

// The number of GPUs travels as `nprocs` of the client info: num_gpus=2 sends nprocs 2, whatever
// the job environment said in CreateJob.
nb::object alloc_request(const Self& self, nb::handle hint, bool no_wait, std::int64_t num_gpus) {
  if (num_gpus < 1) {
    raise(PyExc_ValueError, "AllocRequest: num_gpus must be at least 1, not {}", num_gpus);
  }
  const nb::object request = pb::type("AllocRequestMessage")(
      "client_info"_a = self.client_info("nprocs"_a = num_gpus),
      "memory_usage_hint"_a = hint_message(hint), "no_wait"_a = no_wait);
  // This lifts only the deadline. Even a waiting call raises TimeoutError once the server has
  // stayed out of reach for the retry period of send().
  return self.send("AllocRequest", request, no_wait ? Deadline::kUsual : Deadline::kNone);
}

// Sends the bare ClientInfo, where DeleteJob wraps it in a request of its own.
nb::object release(const Self& self) { return self.send("Release", self.client_info()); }

nb::object delete_job(const Self& self) {
  return self.send("DeleteJob", pb::type("DeleteJobRequest")("client_info"_a = self.client_info()));
}

nb::object get_all_devices(const Self& self) {
  return self.send("GetAllInitialGPUDevices", pb::type("GetAllInitialGPUDevicesRequest")());
}

nb::object get_updated_device(const Self& self, nb::handle gpu_info) {
  return self.send("GetOneUpdatedGPUDevice",
                   pb::type("GetOneUpdatedGPUDeviceRequest")("gpu_info"_a = gpu_info));
}

ClassHandle client_class;

// Calls the Python class, so construction runs through its `__init__`. It needs `client_class`,
// which the module's initialization fills in.
nb::object new_client(nb::handle job_uuid, nb::handle address, nb::handle port) {
  return defined_class(client_class)(job_uuid, address, port);
}

void declare_job_environments() {
  // The order of the annotations below is the order of the constructor's parameters:
  // JobEnvironment(2, 3) means nprocs 2 and nnodes 3.
  const nb::object dataclass = import_from("dataclasses", "dataclass")("frozen"_a = true);
  const ClassHandle base = Class("JobEnvironment")
                               .doc("The shape of a job, as CreateJob reports it.")
                               .annotate("nprocs", "int")
                               .attribute("nprocs", 1)
                               .annotate("nnodes", "int")
                               .attribute("nnodes", 1)
                               .annotate("job_spec", "str")
                               .attribute("job_spec", "")
                               .annotate("nreqs", "int")
                               .attribute("nreqs", 1)
                               .create({dataclass});
  // The derived classes are not decorated again. They inherit the constructor, the defaults and
  // the frozen fields.
  Class("GenericJobEnvironment", {defined_class(base)})
      .doc("An ordinary command: one process.")
      .create();
  Class("TorchrunEnvironment", {defined_class(base)})
      .doc("A job started through torchrun.")
      .create();
}

}  // namespace

INTEROP_MODULE(client, m) {
  m.doc("One job's calls to the GPU assigner.");
  m.import("grpc");
  m.import("gpu_assigner.proto.nolwen", "pb2");
  // Connection::open() looks the stub class up by this name among the globals.
  m.import_from("gpu_assigner.proto.wendral", {"GPUAssignerStub"});

  declare_job_environments();

  client_class =
      Class("Client")
          .doc(
              "Speaks for one job. Each method sends the call of its name and returns the "
              "reply.\n\n"
              "A server that cannot be reached raises TimeoutError, a refused call RuntimeError.")
          .def("__init__", &Self::init, arg("job_uuid", "str"), arg("address", "str"),
               arg("port", "int"))
          .def("CreateJob", create_job, arg("job_environment", "JobEnvironment"))
          .def("AllocRequest", alloc_request,
               arg("memory_usage_hint", "Optional[dict]") = nb::none(),
               arg("no_wait", "bool") = false, arg("num_gpus", "int") = 1,
               doc("Ask for GPUs. Without no_wait this waits for as long as it takes."))
          .def("Release", release)
          .def("DeleteJob", delete_job)
          .def("GetAllInitialGPUDevices", get_all_devices)
          .def("GetOneUpdatedGPUDevice", get_updated_device, arg("gpu_info", "pb2.GPUInfo"))
          .create();

  m.def("new_client", new_client, arg("job_uuid", "str"), arg("address", "str"), arg("port", "int"),
        returns("Client"), doc("Make a job's client. It connects at its first call."));
}

}  // namespace gpu_assigner
