#include "gpu_assigner/server/command.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <limits>

#include "gpu_assigner/address.h"
#include "gpu_assigner/devices/nvml.h"
#include "gpu_assigner/proto/grpc_views.h"
#include "gpu_assigner/schedulers/policy_names.h"
#include "gpu_assigner/server/call_threads.h"
#include "gpu_assigner/server/service.h"

namespace gpu_assigner::server {
namespace {

using namespace interop;

constexpr timespec kPatrolPeriod = {.tv_sec = 0, .tv_nsec = 500'000'000};
constexpr int kHighestPort = 65535;
// Calls that gRPC has taken in and the server not yet.
constexpr int kMostPendingCalls = 1 << 20;

struct Options : View {
  using View::View;
  std::string address() const { return get<std::string>("address"); }
  int port() const { return get<int>("port"); }
  std::string scheduler() const { return get<std::string>("scheduler"); }
  // None for all.
  List<> gpus() const { return get<List<>>("gpus"); }
};

template <class... Args>
[[noreturn]] void fail(const char* pattern, const Args&... args) {
  fail_command("gpu_assigner_server: {}", format(pattern, args...));
}

// For both, argparse turns the ValueError into a usage error.

nb::object parse_port(nb::handle text) {
  nb::object port = builtin("int")(text);
  if (port < nb::int_(0) || port > nb::int_(kHighestPort)) {
    raise(PyExc_ValueError, "port {} is not within 0 to {}", port, kHighestPort);
  }
  return port;
}

nb::list parse_indexes(const std::string& text) {
  nb::list indexes;
  std::string_view rest = text;
  for (std::size_t comma = 0; comma != std::string_view::npos; rest.remove_prefix(comma + 1)) {
    comma = rest.find(',');
    indexes.append(builtin("int")(std::string(rest.substr(0, comma))));
  }
  return indexes;
}

Options parse_options() {
  const Parser parser = Parser::make("prog"_a = "gpu_assigner_server",
                                     "description"_a = "Lend this host's GPUs to jobs.");
  nb::list names;
  for (const PolicyName& policy : kPolicies) names.append(policy.name);

  parser.add("--address", "default"_a = "127.0.0.1",
             "help"_a = "where to listen (default: %(default)s); whoever can connect is trusted");
  parser.add("--port", "type"_a = function("port", parse_port, arg("text")), "default"_a = 50151,
             "help"_a = "0 picks a free one (default: %(default)s)");
  parser.add("--scheduler", "choices"_a = names, "default"_a = kPolicies.front().name,
             "help"_a = "the scheduling policy (default: %(default)s)");
  parser.add("--gpus", "type"_a = function("index list", parse_indexes, arg("text")),
             "metavar"_a = "0,1", "help"_a = "the GPUs to lend, by NVML index (default: all)");
  return parser.parse<Options>();
}

// The GPUs of `found` that the user asked for.
Devices select_gpus(const Devices& found, const List<>& indexes) {
  if (found.empty()) fail("this host has no GPU");
  if (indexes.is_none()) return found;
  const Devices chosen = Devices::make();
  for (const nb::object& index : indexes) {
    if (index < nb::int_(0) || index >= nb::int_(found.size())) {
      fail("there is no GPU {}: this host has {}", index, found.size());
    }
    const Device gpu = found[as<std::int64_t>(index)];
    if (chosen.contains(gpu)) fail("GPU {} is listed twice", index);
    chosen.push_back(gpu);
  }
  return chosen;
}

// Makes new device objects at each call.
Devices find_gpus(const Options& options) {
  const auto give_up = [](nb::handle error) -> Devices { fail("cannot list GPUs: {}", error); };
  const auto find = [] { return DeviceFinder(global("Pendrel")()).find_devices(); };
  // Each device also resolves the host's name.
  const Devices found =
      try_except([&] { return with_nvml(find, give_up); }, PyExc_OSError, give_up);
  return select_gpus(found, options.gpus());
}

Scheduler make_policy(const Options& options) {
  const std::string name = options.scheduler();
  // argparse has checked the name.
  const PolicyName& chosen = *std::ranges::find_if(
      kPolicies, [&](const PolicyName& policy) { return name == policy.name; });
  const std::string module = "gpu_assigner.schedulers." + name;
  const nb::object policy = import_from(module.c_str(), chosen.class_name);
  return Scheduler(policy(global("Config")(), find_gpus(options), global("RealTimeClock")()));
}

// Resolves the host to one address and tries the port. gRPC would settle for any one of a name's
// addresses, so that two servers could each get one, and it does not say why a port failed.
std::string probe_address(const std::string& host, int port) {
  const SocketModule socket = SocketModule::imported();
  const StreamAddress found = socket.first_stream_address(host, port);
  socket.check_can_listen(found);
  return as<std::string>(found.address.front());
}

// Returns the address that it listens on.
std::string listen(const rpc::Server& server, const Options& options) {
  return try_except(
      [&] {
        const std::string host = probe_address(options.address(), options.port());
        return host_and_port(host, server.listen(host_and_port(host, options.port())));
      },
      nb::make_tuple(nb::handle(PyExc_OSError), nb::handle(PyExc_UnicodeError),
                     nb::handle(PyExc_RuntimeError)),
      [&](nb::handle error) -> std::string {
        fail("cannot listen on {}: {}", host_and_port(options.address(), options.port()), error);
      });
}

// A `logging.LogRecord`.
struct LogRecord : View {
  using View::View;
  nb::object error() const { return get("exc_info"); }
  std::string message() const { return call<std::string>("getMessage"); }
  void set_message(const std::string& text) const {
    set("msg", text);
    set("args", nb::none());
  }
  void drop_tracebacks() const {
    set("exc_info", nb::none());
    set("exc_text", nb::none());
    set("stack_info", nb::none());
  }
};

// What the last line of a traceback says: the exception's type and text.
std::string exception_only(nb::handle type, nb::handle value) {
  std::string text;
  const auto lines =
      Iterable<std::string>(import_from("traceback", "format_exception_only")(type, value));
  for (const std::string& line : lines) text += line;
  text.erase(text.find_last_not_of(" \t\n") + 1);
  return text;
}

// gRPC logs a traceback for each malformed message, and a flood of them would bury the rest. The
// exception's own text is what tells.
bool fold_into_one_line(const LogRecord& record) {
  std::string text = record.message();
  if (const nb::object error = record.error(); truth(error)) {
    text += ": " + exception_only(error[0], error[1]);
  }
  std::ranges::replace(text, '\n', ' ');
  record.set_message(text);
  record.drop_tracebacks();
  return true;
}

// A `logging.Handler`.
struct LogHandler : View {
  using View::View;
  void add_filter(nb::handle filter) const { call("addFilter", filter); }
};

void set_up_logging() {
  const Logging logging = Logging::imported();
  const LogHandler handler(logging.stream_handler());
  handler.add_filter(
      function("fold_into_one_line", fold_into_one_line, arg("record"), returns("bool")));
  logging.basic_config("format"_a = "%(asctime)s %(levelname)s %(message)s",
                       "handlers"_a = nb::make_tuple(handler));
}

// Holds SIGINT and SIGTERM back, in this thread and in all that it starts later. They are then
// taken between two steps of the work, never inside one.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  bool arrive_within(const timespec& period) const {
    const nb::gil_scoped_release unlocked;
    return sigtimedwait(&signals_, nullptr, &period) > 0;
  }

 private:
  sigset_t signals_;
};

// A `concurrent.futures.Executor`.
struct Executor : View {
  using View::View;
  void shutdown() const { call("shutdown"); }
};

void serve(const Servicer& servicer, nb::handle threads, const Options& options,
           const StopSignals& stop_signals) {
  // By default gRPC lets two servers bind one port, and each would then grant the same GPUs. The
  // one thread that accepts calls falls behind a burst, and gRPC cancels the calls that it holds
  // back beyond a thousand or so; a call that waits costs a thread anyway, not a place in line.
  const std::vector<std::pair<const char*, int>> settings = {
      {"grpc.so_reuseport", 0},
      {"grpc.server.max_pending_requests", kMostPendingCalls},
      {"grpc.server.max_pending_requests_hard_limit", kMostPendingCalls}};
  const rpc::Server server = rpc::grpc().server(threads, settings);
  global("add_GPUAssignerServicer_to_server")(servicer, server);
  const std::string address = listen(server, options);

  server.start();
  try_finally(
      [&] {
        builtin("print")("listening on " + address, "flush"_a = true);
        while (!stop_signals.arrive_within(kPatrolPeriod)) servicer.assigner()->patrol();
      },
      [&] { server.stop(); });
}

}  // namespace

void run_command() {
  const Options options = parse_options();
  set_up_logging();
  const StopSignals stop_signals;
  const Servicer servicer(defined_class(servicer_class)(make_policy(options), find_gpus(options)));

  const Executor threads(defined_class(call_threads_class)());
  try_finally([&] { serve(servicer, threads, options, stop_signals); },
              [&] { threads.shutdown(); });
}

}  // namespace gpu_assigner::server
