// gpu_assigner.proto.wendral: the service's gRPC stub, servicer base and registration.

#include "gpu_assigner/proto/grpc_views.h"
#include "gpu_assigner/proto/protocol.h"

namespace gpu_assigner {
namespace {

using namespace interop;
using protocol::Call;
using rpc::grpc;
using rpc::MessageType;

constexpr const char* kServiceDoc = "GPU assigner service \n\n    ";
constexpr const char* kNotImplemented = "Method not implemented!";

// Looks the class up in the module bound as _messages, so that binding must exist before any stub
// is built or any servicer registered.
MessageType message_type(const char* name) { return MessageType(global("_messages").attr(name)); }

// Binds both versions and the verdict as module constants before it raises. Equal versions pass,
// since only an installed version lower than the required one is refused.
void require_compatible_runtime(const Module& m) {
  const nb::object installed = grpc().version();
  const char* required = protocol::kGrpcVersion;
  m.constant("GRPC_GENERATED_VERSION", required);
  m.constant("GRPC_VERSION", installed);
  const nb::object unsupported = try_except(
      [&] {
        // The import sits inside the try because a grpc too old to have this helper raises
        // ImportError, and that alone is proof enough that it is unsupported. The import binds the
        // helper in this module, where the next line finds it.
        m.import_from(grpc_private::kUtilitiesModule, {grpc_private::kFirstVersionIsLower});
        return global(grpc_private::kFirstVersionIsLower)(installed, required);
      },
      PyExc_ImportError, [](nb::handle) { return nb::bool_(true); });
  m.constant("_version_not_supported", unsupported);
  if (!truth(unsupported)) return;
  raise(PyExc_RuntimeError,
        "The grpc package installed is at version {0}, but the generated code in "
        "gpu_assigner/proto/wendral depends on grpcio>={1}. Please upgrade your grpc module to "
        "grpcio>={1} or downgrade your generated code using grpcio-tools<={0}.",
        installed, required);
}

// Gives the new stub one callable for each entry of kCalls, set on the instance under the call's
// name. A client encodes requests and decodes replies; add_servicer_to_server sets up the reverse.
void init_stub(const rpc::Service& self, const rpc::Channel& channel) {
  for (const Call& call : protocol::kCalls) {
    self.set_method(call.name, channel.unary_call(call.path, message_type(call.request),
                                                  message_type(call.reply)));
  }
}

void answer_unimplemented(nb::handle /*self*/, nb::handle /*request*/,
                          const rpc::ServicerContext& context) {
  // The status must be set before the exception: grpc keeps a code that the handler has already
  // set, while a bare exception would reach the client as UNKNOWN.
  context.set_status(grpc().status_code("UNIMPLEMENTED"), kNotImplemented);
  raise(PyExc_NotImplementedError, kNotImplemented);
}

void add_servicer_to_server(const rpc::Service& servicer, const rpc::Server& server) {
  const rpc::Grpc grpc = rpc::grpc();
  const nb::dict handlers;
  for (const Call& call : protocol::kCalls) {
    // The servicer's method is fetched here, once, so a subclass's override is picked up, but a
    // method replaced on the servicer after registration is not.
    handlers[call.name] = grpc.unary_handler(servicer.method(call.name), message_type(call.request),
                                             message_type(call.reply));
  }
  // The same dict serves both ways of finding a method, so it has to be complete before either
  // handler set is built from it.
  server.add_service(protocol::kServiceName, grpc.generic_handler(protocol::kServiceName, handlers),
                     handlers);
}

// The lambda keeps a reference to call and runs long after this function has returned. Pass an
// element of protocol::kCalls, which lives as long as the program; a local copy would dangle.
void declare_one_shot_call(Class& owner, const Call& call) {
  const auto invoke = [&call](nb::handle request, nb::handle target, nb::handle options,
                              nb::handle channel_credentials, nb::handle call_credentials,
                              nb::handle insecure, nb::handle compression,
                              nb::handle wait_for_ready, nb::handle timeout, nb::handle metadata) {
    // The order here is grpc's, not the lambda's: grpc takes insecure before call_credentials,
    // while our own signature has them the other way round. Swapping them would hand a flag over
    // as credentials.
    return grpc().one_shot_call(request, target, call.path, message_type(call.request).serializer(),
                                message_type(call.reply).parser(), options, channel_credentials,
                                insecure, call_credentials, compression, wait_for_ready, timeout,
                                metadata, nb::arg(grpc_private::kRegisteredMethod) = true);
  };
  // These names and defaults pair up by position with the lambda's parameters, so a change to one
  // list needs the same change in the other.
  owner.static_method(call.name, invoke, arg("request"), arg("target"),
                      arg("options") = nb::tuple(), arg("channel_credentials") = nb::none(),
                      arg("call_credentials") = nb::none(), arg("insecure") = false,
                      arg("compression") = nb::none(), arg("wait_for_ready") = nb::none(),
                      arg("timeout") = nb::none(), arg("metadata") = nb::none());
}

}  // namespace

// Later steps rely on earlier ones: the version check reads grpc, and the calls look up their
// message classes in _messages.
INTEROP_MODULE(wendral, m) {
  m.doc("Client and server classes corresponding to protobuf-defined services.");
  m.import("grpc.experimental");  // Binds `grpc`, which does not load this part by itself.
  m.import("warnings");
  m.constant("_messages", import_from("gpu_assigner.proto", "nolwen"));
  // Raises before any class is declared, so an unsupported grpc fails the import with a clear
  // message rather than at the first call.
  require_compatible_runtime(m);

  Class("GPUAssignerStub")
      .doc(kServiceDoc)
      .def("__init__", init_stub, arg("channel"),
           doc("Constructor.\n\nArgs:\n    channel: A grpc.Channel."))
      .create();

  Class servicer("GPUAssignerServicer");
  // All the calls share one default body, and a real servicer overrides those that it serves. A
  // call left alone answers UNIMPLEMENTED.
  for (const Call& call : protocol::kCalls) {
    servicer.def(call.name, answer_unimplemented, arg("request"), arg("context"),
                 doc("Missing associated documentation comment in .proto file."));
  }
  servicer.doc(kServiceDoc).create();

  m.def("add_GPUAssignerServicer_to_server", add_servicer_to_server, arg("servicer"),
        arg("server"));

  Class one_shot("GPUAssigner");
  // Iterating by reference matters, as each lambda keeps the address of its entry in the table.
  for (const Call& call : protocol::kCalls) declare_one_shot_call(one_shot, call);
  one_shot.doc(kServiceDoc).create();
}

}  // namespace gpu_assigner
