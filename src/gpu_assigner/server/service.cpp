/*
 * Carries each call from its protobuf request to the `Assigner` or to the probes, and back into a
 * reply. Calls about a job first pass `checked_speaker`, which yields the job's canonical id and
 * the calling process. The two calls about devices name no job, so they check only for overload
 * and read the probes. A refusal leaves through `Context::abort`, which never returns, so the code
 * after a check can rely on what it checked.
 */
#include "gpu_assigner/server/service.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "gpu_assigner/proto/grpc_views.h"
#include "gpu_assigner/server/call_threads.h"

namespace gpu_assigner::server {
namespace {

using namespace interop;

constexpr const char* kInvalid = "INVALID_ARGUMENT";

// Lowercase hexadecimal digits in groups of 8, 4, 4, 4 and 12, as clients send them.
bool is_canonical_uuid(std::string_view text) {
  // Each index counts the digits and hyphens before it: 8, then 8 + 1 + 4 = 13, then 18 and 23.
  // The last 12 digits fill 24 to 35, which makes 36 characters.
  constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool is_hyphen_place = std::ranges::find(kHyphens, i) != kHyphens.end();
    const char c = text[i];
    const bool is_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // Uppercase digits fail here too, which only sends the text to the slower path in
    // `canonical_uuid`.
    if (is_hyphen_place ? c != '-' : !is_digit) return false;
  }
  return true;
}

// A UUID can be spelled in several ways. The usual one is taken as it is, without a call into the
// interpreter at every request.
std::string canonical_uuid(const std::string& text, const Context& context) {
  if (is_canonical_uuid(text)) return text;
  // Python's `UUID` also takes uppercase digits or a text without hyphens, and `str` gives the
  // lowercase form with hyphens. So two spellings of one id name the same job.
  return try_except([&] { return text_of(global("UUID")(text)); }, PyExc_ValueError,
                    [&](nb::handle) -> std::string {
                      // The `.80` cuts the quoted id, so that a huge one does not fill the error
                      // message.
                      context.abort(kInvalid, format("job id {!r:.80} is not a UUID", text));
                    });
}

void require_not_negative(const char* name, std::int64_t value, const Context& context) {
  if (value < 0) context.abort(kInvalid, format("{} is negative: {}", name, value));
}

// The client sends the call again after a pause.
void turn_away_if_overloaded(const Context& context) {
  if (is_shedding_load()) context.abort("UNAVAILABLE", "the server has no thread for this call");
}

Speaker checked_speaker(const pb::ClientInfo& client, const Context& context) {
  // Comes first, so that a call turned away for load costs no parsing and no process lookup.
  turn_away_if_overloaded(context);
  require_not_negative("nprocs", client.nprocs(), context);
  require_not_negative("nnodes", client.nnodes(), context);
  require_not_negative("nreqs", client.nreqs(), context);
  // Braces evaluate from left to right, so a bad job id is refused before the caller is looked up.
  return {canonical_uuid(client.job_uuid(), context), context.caller()};
}

// No caller reads CreateJob's result, so a refusal has to be an error.
void refuse_several_nodes(const pb::ClientInfo& client, const Context& context) {
  // A count of 0 passes like 1.
  if (client.nnodes() > 1) {
    context.abort("UNIMPLEMENTED",
                  format("the job runs on {} nodes, but this server has the GPUs of one host only",
                         client.nnodes()));
  }
}

}  // namespace

Caller Context::caller() const {
  // The first entry with the key decides, and later ones are not read. Without such an entry the
  // caller stays unknown, which is no error.
  for (const List<>& entry : call<Iterable<List<>>>("invocation_metadata")) {
    if (as<std::string>(entry[0]) == kProcessMetadataKey) {
      return find_process(as<std::string>(entry[1]));
    }
  }
  return std::nullopt;
}

void Context::abort(const char* status, const std::string& details) const {
  call("abort", rpc::grpc().status_code(status), details);
  // gRPC's own `abort` raises, so this is reached only with a context whose `abort` returns. It
  // keeps the promise of `[[noreturn]]`.
  raise(PyExc_AssertionError, "abort({}, {!r}) returned", status, details);
}

void Servicer::init(const Scheduler& policy, const Devices& probes) const {
  using Share = std::shared_ptr<Assigner>;
  set("_assigner", nb::capsule(new Share(std::make_shared<Assigner>(policy)),
                               [](void* share) noexcept { delete static_cast<Share*>(share); }));
  set("_probes", probes);
}

std::shared_ptr<Assigner> Servicer::assigner() const {
  // The capsule carries an untyped pointer, so this cast must name exactly the type that `init`
  // stored. The result is a copy, and thus a share of the caller's own.
  return *static_cast<std::shared_ptr<Assigner>*>(get<nb::capsule>("_assigner").data());
}

nb::object Servicer::create_job(const pb::JobRequest& request, const Context& context) const {
  const pb::ClientInfo client = request.client_info();
  const Speaker speaker = checked_speaker(client, context);
  refuse_several_nodes(client, context);
  // Creating a job twice is not an error: the reply tells the two cases apart.
  const bool is_new = assigner()->create_job(speaker);
  // The id goes back as the client spelled it. The canonical form serves only inside the server.
  return pb::type("CreateJobReply")("result"_a = is_new ? "JobNewlyCreated" : "JobAlreadyExists",
                                    "job_uuid"_a = client.job_uuid());
}

nb::object Servicer::allocate(const pb::AllocRequestMessage& request,
                              const Context& context) const {
  const pb::ClientInfo client = request.client_info();
  const Speaker speaker = checked_speaker(client, context);
  refuse_several_nodes(client, context);
  // An `nprocs` of 0 asks for 1 GPU, and 4 asks for 4. A hint of 0 means an unknown peak, and
  // `Job::make_request` then does not allow sharing.
  const Demand demand = {std::max<std::int64_t>(client.nprocs(), 1), request.hinted_bytes()};
  require_not_negative("the memory hint", demand.peak_memory, context);

  // Held for the whole wait, though `__init__` may replace it meanwhile.
  const std::shared_ptr<Assigner> assigner = this->assigner();
  const std::vector<Device> gpus = request.no_wait()
                                       ? assigner->try_allocate(speaker, demand, context)
                                       : assigner->allocate(speaker, demand, context);
  nb::list names;
  for (const Device& gpu : gpus) names.append(gpu.to_gpu_info());
  // An empty list is a regular answer, sent as `assigned` = false.
  return pb::type("AllocReply")("assigned"_a = !gpus.empty(), "gpu_info_list"_a = names);
}

nb::object Servicer::release_gpus(const pb::ClientInfo& client, const Context& context) const {
  // The temporary share lives to the end of the statement, and so for the whole call.
  assigner()->release(checked_speaker(client, context));
  return pb::type("ReleaseReply")();
}

nb::object Servicer::delete_job(const pb::JobRequest& request, const Context& context) const {
  // Deleting a job that is not there gets a reply of its own, not an error.
  const bool existed = assigner()->delete_job(checked_speaker(request.client_info(), context));
  return pb::type("DeleteJobReply")("result"_a =
                                        existed ? "JobSuccessfullyDeleted" : "JobAlreadyDeleted");
}

nb::object Servicer::list_devices(nb::handle /*request*/, const Context& context) const {
  turn_away_if_overloaded(context);
  nb::list records;
  for (const Device& gpu : probes()) records.append(gpu.to_pb2_gpu_device());
  return pb::type("GetAllInitialGPUDevicesReply")("gpu_devices"_a = records);
}

nb::object Servicer::measure_device(const pb::DeviceRequest& request,
                                    const Context& context) const {
  turn_away_if_overloaded(context);
  const nb::object reply = pb::type("GetOneUpdatedGPUDeviceReply");
  const std::string uuid = request.gpu_info().gpu_uuid();
  for (const Device& gpu : probes()) {
    if (gpu.uuid() != uuid) continue;
    // Must precede the read of `actual_free_memory` below, which replaces the record's free memory
    // with the new figure. Only the GPU asked for is measured.
    gpu.update_actual_free_memory();
    const pb::GPUDevice record = gpu.to_pb2_gpu_device();
    record.set_free_memory(gpu.actual_free_memory());
    return reply("gpu_device"_a = record);
  }
  // An unknown GPU is reported in the reply, and the call itself succeeds.
  return reply("result"_a = "NotFound");
}

}  // namespace gpu_assigner::server
