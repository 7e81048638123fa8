// The view through which other modules use a `gpu_assigner.client.Client`.
#pragma once

#include "gpu_assigner/proto/messages.h"

namespace gpu_assigner {

// Calls go through the Python methods by name, so an override in a subclass takes effect here too.
// Their exceptions reach the C++ caller.
struct Client : interop::View {
  using View::View;

  std::string address() const { return get<std::string>("address"); }

  pb::CreateJobReply create_job(nb::handle environment) const {
    return call<pb::CreateJobReply>("CreateJob", environment);
  }
  pb::AllocReply alloc_request(nb::handle hint, bool no_wait, std::int64_t num_gpus) const {
    // The keywords must stay equal to the argument names that client.cpp declares for
    // AllocRequest.
    return call<pb::AllocReply>("AllocRequest", "memory_usage_hint"_a = hint, "no_wait"_a = no_wait,
                                "num_gpus"_a = num_gpus);
  }
  // The reply is dropped, but a failed call still raises.
  void release_gpus() const { call("Release"); }
  void delete_job() const { call("DeleteJob"); }
  pb::DeviceReply get_all_devices() const {
    return call<pb::DeviceReply>("GetAllInitialGPUDevices");
  }
  pb::DeviceReply get_updated_device(const pb::GPUInfo& gpu) const {
    return call<pb::DeviceReply>("GetOneUpdatedGPUDevice", "gpu_info"_a = gpu);
  }
};

}  // namespace gpu_assigner
