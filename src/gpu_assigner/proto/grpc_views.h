// Views of grpc's objects: what the stub, the servicer and the server use of them. They need the
// module to have bound `grpc`, with `grpc.experimental` loaded.
#pragma once

#include "interop/interop.h"

namespace gpu_assigner::rpc {

// A class of the generated messages: how grpc turns one into bytes and back.
struct MessageType : interop::View {
  using View::View;

  nb::object serializer() const { return get("SerializeToString"); }
  nb::object parser() const { return get("FromString"); }
};

// A `grpc.Channel`.
struct Channel : interop::View {
  using View::View;

  // The callable that makes the call at `path`. Registered, as generated stubs make it.
  nb::object unary_call(const char* path, const MessageType& request,
                        const MessageType& reply) const {
    return call("unary_unary", path, "request_serializer"_a = request.serializer(),
                "response_deserializer"_a = reply.parser(), "_registered_method"_a = true);
  }
};

// A `grpc.ServicerContext`.
struct ServicerContext : interop::View {
  using View::View;

  void set_status(nb::handle code, const char* details) const {
    call("set_code", code);
    call("set_details", details);
  }
};

// A `grpc.Server`.
struct Server : interop::View {
  using View::View;

  // Both by the generic handler and by each method's registered path.
  void add_service(const char* name, nb::handle generic, const nb::dict& handlers) const {
    call("add_generic_rpc_handlers", nb::make_tuple(generic));
    call("add_registered_method_handlers", name, handlers);
  }
};

// The module `grpc`.
struct Grpc : interop::View {
  using View::View;

  nb::object version() const { return get("__version__"); }
  nb::object status_code(const char* name) const { return get("StatusCode").attr(name); }

  nb::object unary_handler(nb::handle behaviour, const MessageType& request,
                           const MessageType& reply) const {
    return call("unary_unary_rpc_method_handler", behaviour,
                "request_deserializer"_a = request.parser(),
                "response_serializer"_a = reply.serializer());
  }
  nb::object generic_handler(const char* service, const nb::dict& handlers) const {
    return call("method_handlers_generic_handler", service, handlers);
  }

  // `grpc.experimental.unary_unary`: one call, over a channel that grpc keeps for it.
  template <class... Args>
  nb::object one_shot_call(Args&&... args) const {
    return get("experimental").attr("unary_unary")(std::forward<Args>(args)...);
  }
};

inline Grpc grpc() { return interop::global<Grpc>("grpc"); }

}  // namespace gpu_assigner::rpc
