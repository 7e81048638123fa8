// Views of grpc's objects: what the stub, the servicer, the server and the client use of them. They
// need the module to have bound `grpc`, and `one_shot_call` needs `grpc.experimental` loaded.
#pragma once

#include "gpu_assigner/proto/private_members.h"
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
                "response_deserializer"_a = reply.parser(),
                nb::arg(grpc_private::kRegisteredMethod) = true);
  }
};

// A stub or a servicer: one method for each call of the service, under the call's name.
struct Service : interop::View {
  using View::View;

  nb::object method(const char* call_name) const { return attr(call_name); }
  void set_method(const char* call_name, nb::handle method) const { attr(call_name) = method; }
};

// A `grpc.RpcError`, which is also the call's outcome.
struct RpcError : interop::View {
  using View::View;

  nb::object code() const { return call("code"); }
  nb::object details() const { return call("details"); }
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

  // Returns the port, which grpc picks for port 0.
  int listen(const std::string& target) const { return call<int>("add_insecure_port", target); }
  void start() const { call("start"); }
  // Fails the calls in progress, which wakes those that wait.
  void stop() const { call<Stopped>("stop", 0).wait(); }

  // Both by the generic handler and by each method's registered path.
  void add_service(const char* name, nb::handle generic, const nb::dict& handlers) const {
    call("add_generic_rpc_handlers", nb::make_tuple(generic));
    call("add_registered_method_handlers", name, handlers);
  }

 private:
  // The event that `stop` returns.
  struct Stopped : interop::View {
    using View::View;
    void wait() const { call("wait"); }
  };
};

// The module `grpc`.
struct Grpc : interop::View {
  using View::View;

  nb::object version() const { return get("__version__"); }
  // Such as "UNAVAILABLE".
  nb::object status_code(const char* name) const { return get("StatusCode")[name]; }
  bool has_code(const RpcError& error, const char* name) const {
    return error.code().is(status_code(name));
  }
  nb::object rpc_error_type() const { return get("RpcError"); }

  template <class Options>
  Server server(nb::handle executor, const Options& options) const {
    return call<Server>("server", executor, "options"_a = options);
  }

  // Connects at the first call.
  template <class Options>
  Channel insecure_channel(const std::string& target, const Options& options) const {
    return call<Channel>("insecure_channel", target, options);
  }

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
    return get<Experimental>("experimental").unary_unary(std::forward<Args>(args)...);
  }

 private:
  struct Experimental : interop::View {
    using View::View;
    template <class... Args>
    nb::object unary_unary(Args&&... args) const {
      return call("unary_unary", std::forward<Args>(args)...);
    }
  };
};

inline Grpc grpc() { return interop::global<Grpc>("grpc"); }

}  // namespace gpu_assigner::rpc
