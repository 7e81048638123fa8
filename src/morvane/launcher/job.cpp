#include "morvane/launcher/job.h"

#include <sys/stat.h>

#include <cerrno>

#include "morvane/private_paths.h"

namespace morvane::launcher {
namespace {

using namespace interop;

enum class Outcome : std::uint8_t { kDone, kFailed, kNoServer };

// A server that does not answer is a fact about the machine, told in its one line; anything else
// is a fault, whose traceback shows where.
template <class Step>
Outcome attempt(Step&& step) {
  return try_except([&] { return step(), Outcome::kDone; }, PyExc_Exception,
                    [](nb::handle error) {
                      if (is_instance(error, PyExc_TimeoutError)) {
                        logger().error("{}", error);
                        return Outcome::kNoServer;
                      }
                      global<Sys>("sys").report(RaisedError(error));
                      return Outcome::kFailed;
                    });
}

// One that another user could have swapped is not ours to remove. One that the job never made
// needs nothing, wherever it would have been.
void remove_checkpoints() {
  const std::string directory = checkpoints_directory();
  struct stat status = {};
  if (lstat(directory.c_str(), &status) != 0 && errno == ENOENT) return;
  try_except(
      [&] {
        global("rmtree")(private_paths::checkpoint_directory(directory, true),
                         "ignore_errors"_a = true);
      },
      PyExc_PermissionError, [](nb::handle error) { logger().warning("{}", error); });
}

void handle_signal(const Client& client, const std::optional<Child>& child, int signal_number,
                   nb::handle /*frame*/) {
  static bool is_stopping = false;
  logger().info("Received {}.", signal_name(signal_number));
  // A second signal runs this inside the first one's stop, which it only hurries.
  if (std::exchange(is_stopping, true)) {
    cut_grace_short();
    return;
  }
  if (child) stop_program(*child);
  logger().info("Release the current device and exit.");
  exit_with(end_job(client, Checkpoints::kRemove) ? 128 + signal_number : 1);
}

}  // namespace

std::string checkpoints_directory() {
  return as<std::string>(global("get_config_checkpoints_topdir")());
}

std::pair<nb::object, Client> register_job(nb::handle job_environment) {
  nb::object job_uuid = global("set_new_job_id")();
  const List<> server(global("get_config_server_addr_port")());
  const bool is_lending = !truth(global("get_config_without_kiv")());
  const Client client(is_lending ? global("new_client")(text_of(job_uuid), server[0], server[1])
                                 : global("NoopClient")());
  const gpu_assigner::pb::CreateJobReply reply = client.create_job(job_environment);
  if (is_lending) job_uuid = global("UUID")(reply.job_uuid());
  environment().put(variables::kJobUuid, text_of(job_uuid));
  return {job_uuid, client};
}

bool end_job(const Client& client, Checkpoints checkpoints) {
  const Outcome released = attempt([&] { client.release_gpus(); });
  const bool removed =
      checkpoints == Checkpoints::kKeep || attempt(remove_checkpoints) == Outcome::kDone;
  // A server that has not answered would only keep the launcher waiting as long again.
  const bool deleted =
      released != Outcome::kNoServer && attempt([&] { client.delete_job(); }) == Outcome::kDone;
  return released == Outcome::kDone && removed && deleted;
}

void stop_program(const Child& child) {
  logger().info("Kill the user program (pid={}) to make sure not to continue using the device.",
                child.pid());
  stop_all(child);
}

nb::object make_signal_handler(const Client& client, const nb::object& child_or_none) {
  return function("_signal_handler.<locals>.handler", handle_signal, capture(client),
                  capture(child_or_none), arg("sig_num", "int"),
                  arg("frame", "Optional[FrameType]"), returns("None"));
}

}  // namespace morvane::launcher
