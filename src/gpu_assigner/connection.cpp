#include "gpu_assigner/connection.h"

#include <chrono>

#include "gpu_assigner/address.h"
#include "gpu_assigner/process_identity.h"
#include "gpu_assigner/proto/grpc_views.h"

namespace gpu_assigner {
namespace {

using namespace interop;
using Clock = std::chrono::steady_clock;

// An address that never answers costs one attempt and then the retries: less than ten seconds.
constexpr int kConnectTimeoutMs = 5000;
constexpr auto kRetryPeriod = std::chrono::seconds(3);
constexpr int kRetryPauseMs = 100;
constexpr double kCallDeadlineSeconds = 30;
// Finds a host that vanished during a long wait. gRPC servers hang up on more than one ping in five
// minutes.
constexpr int kKeepaliveMs = 6 * 60 * 1000;

// How long the server has been out of reach during one call.
class Outage {
 public:
  // Notes one more failed attempt.
  bool is_worth_retrying() {
    const Clock::time_point now = Clock::now();
    // An attempt that outlasted the time to connect had reached a server, so this outage is new.
    if (!last_failure_ || now - *last_failure_ > 2 * std::chrono::milliseconds(kConnectTimeoutMs)) {
      first_failure_ = now;
    }
    last_failure_ = now;
    return now - first_failure_ < kRetryPeriod;
  }

 private:
  Clock::time_point first_failure_;
  std::optional<Clock::time_point> last_failure_;
};

std::vector<std::pair<const char*, int>> channel_options() {
  return {
      {"grpc.enable_http_proxy", 0},
      {"grpc.min_reconnect_backoff_ms", kConnectTimeoutMs},  // Despite the name.
      {"grpc.initial_reconnect_backoff_ms", kRetryPauseMs},
      {"grpc.max_reconnect_backoff_ms", 5 * kRetryPauseMs},
      {"grpc.keepalive_time_ms", kKeepaliveMs},
      {"grpc.http2.max_pings_without_data", 0},
  };
}

// Lets the server notice when this process is gone. Made for each call, since a process may fork.
nb::tuple call_metadata() {
  const auto process = describe_this_process();
  return process ? nb::make_tuple(nb::make_tuple(kProcessMetadataKey, *process)) : nb::tuple();
}

}  // namespace

void Connection::open(const std::string& address, int port) const {
  const std::string target = host_and_port(address, port);
  const rpc::Channel channel = rpc::grpc().insecure_channel(target, channel_options());
  set("_target", target);
  set("_channel", channel);
  set("_stub", global("GPUAssignerStub")(channel));
}

// Every call can be repeated without harm, so one that found no server is simply sent again. That
// carries a job, even a waiting one, across a quick restart of the server.
nb::object Connection::send(const char* call_name, nb::handle request, Deadline deadline) const {
  const nb::object method = get<rpc::Service>("_stub").method(call_name);
  const nb::object timeout =
      deadline == Deadline::kNone ? nb::none() : to_python(kCallDeadlineSeconds);
  const auto attempt = [&] {
    return method(request, "timeout"_a = timeout, "metadata"_a = call_metadata());
  };
  const rpc::Grpc grpc = rpc::grpc();

  Outage outage;
  while (true) {
    nb::object reply = try_except(attempt, grpc.rpc_error_type(), [&](nb::handle error) {
      if (!grpc.has_code(rpc::RpcError(error), "UNAVAILABLE") || !outage.is_worth_retrying()) {
        raise_for(call_name, error);
      }
      return nb::object();
    });
    if (reply.is_valid()) return reply;
    import_from("time", "sleep")(kRetryPauseMs / 1000.0);
  }
}

void Connection::raise_for(const char* call_name, nb::handle error) const {
  const rpc::Grpc grpc = rpc::grpc();
  const rpc::RpcError failure(error);
  const bool is_silent =
      grpc.has_code(failure, "UNAVAILABLE") || grpc.has_code(failure, "DEADLINE_EXCEEDED");
  const nb::handle type = is_silent ? PyExc_TimeoutError : PyExc_RuntimeError;
  const char* pattern = is_silent ? "{}: no answer from the GPU assigner at {} ({})"
                                  : "{}: refused by the GPU assigner at {}: {}";
  raise_from(type(format(pattern, call_name, get("_target"), failure.details())), nb::none());
}

}  // namespace gpu_assigner
