// The six calls of the protocol: checks each request, passes it on, and builds the reply.
//
// A servicer's `__dict__` holds a share of its `Assigner`, and each call takes a share of its own
// for as long as it runs. So running `__init__` again gives later calls a new state, while a call
// that waits still ends on the state that it began with, which is freed after the last such call.
// Calls come on any thread that holds the GIL. The servicer takes no lock of its own: the
// `Assigner` guards its state, and a probe's new measurement simply replaces the one before.
#pragma once

#include "gpu_assigner/server/assigner.h"

namespace gpu_assigner::server {

// A `grpc.ServicerContext`.
struct Context : PendingCall {
  using PendingCall::PendingCall;

  Caller caller() const;
  [[noreturn]] void abort(const char* status, const std::string& details) const;
};

// `Servicer`, once declared.
inline interop::ClassHandle servicer_class;

// An instance of `Servicer`.
class Servicer : public interop::View {
 public:
  using View::View;

  // `probes` are the policy's GPUs once more. Measuring these on a client's behalf leaves the
  // policy's figures alone.
  void init(const Scheduler& policy, const Devices& probes) const;

  std::shared_ptr<Assigner> assigner() const;

  nb::object create_job(const pb::JobRequest& request, const Context& context) const;
  nb::object allocate(const pb::AllocRequestMessage& request, const Context& context) const;
  nb::object release_gpus(const pb::ClientInfo& client, const Context& context) const;
  nb::object delete_job(const pb::JobRequest& request, const Context& context) const;
  nb::object list_devices(nb::handle request, const Context& context) const;
  nb::object measure_device(const pb::DeviceRequest& request, const Context& context) const;

 private:
  Devices probes() const { return get<Devices>("_probes"); }
};

}  // namespace gpu_assigner::server
