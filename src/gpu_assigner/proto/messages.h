// Views of the protocol's messages. gpu_assigner.proto says what the fields mean.
#pragma once

#include "interop/interop.h"

namespace gpu_assigner::pb {

// A message class or an enumeration, from the module's `pb2` binding.
inline nb::object type(const char* name) { return interop::global("pb2").attr(name); }

// An enumeration's class.
struct EnumType : interop::View {
  using View::View;
  // The lookup goes by name, and protobuf raises ValueError for a name that the enumeration lacks,
  // so a misspelt name fails here instead of giving a number that matches nothing.
  nb::object value(const char* name) const { return call("Value", name); }
  // Raises ValueError for a number outside the enumeration.
  std::string name_of(nb::handle number) const { return call<std::string>("Name", number); }
};

struct MemoryUsageHint : interop::View {
  using View::View;
  // The hint is a count of bytes, and protobuf reads a field that was never set as 0.
  std::int64_t n_bytes() const { return get<std::int64_t>("n_bytes"); }
};

struct ClientInfo : interop::View {
  using View::View;
  std::string job_uuid() const { return get<std::string>("job_uuid"); }
  std::int64_t nprocs() const { return get<std::int64_t>("nprocs"); }
  std::int64_t nnodes() const { return get<std::int64_t>("nnodes"); }
  std::int64_t nreqs() const { return get<std::int64_t>("nreqs"); }
};

// The request of `CreateJob` or `DeleteJob`.
struct JobRequest : interop::View {
  using View::View;
  // Protobuf reads an unset message field as a default instance, not as None, so callers need no
  // null check: a request without client info shows an empty job_uuid and counts of 0.
  ClientInfo client_info() const { return get<ClientInfo>("client_info"); }
};

struct AllocRequestMessage : JobRequest {
  using JobRequest::JobRequest;
  // 0 without a hint.
  std::int64_t hinted_bytes() const { return get<MemoryUsageHint>("memory_usage_hint").n_bytes(); }
  bool no_wait() const { return get<bool>("no_wait"); }
};

struct GPUInfo : interop::View {
  using View::View;
  std::string gpu_uuid() const { return get<std::string>("gpu_uuid"); }
  // The const covers the view alone: the write goes to the Python message behind it, so whoever
  // else holds that message sees the new value.
  void set_gpu_uuid(const std::string& uuid) const { set("gpu_uuid", uuid); }
};

struct DeviceRequest : interop::View {
  using View::View;
  GPUInfo gpu_info() const { return get<GPUInfo>("gpu_info"); }
};

struct GPUDevice : interop::View {
  using View::View;
  std::string name() const { return get<std::string>("name"); }
  std::string uuid() const { return get<std::string>("uuid"); }
  std::int64_t index() const { return get<std::int64_t>("index"); }
  std::string bus_id() const { return get<std::string>("bus_id"); }
  std::int64_t total_memory() const { return get<std::int64_t>("total_memory"); }
  std::int64_t free_memory() const { return get<std::int64_t>("free_memory"); }
  void set_free_memory(std::int64_t amount) const { set("free_memory", amount); }
};

struct CreateJobReply : interop::View {
  using View::View;
  std::string job_uuid() const { return get<std::string>("job_uuid"); }
};

struct AllocReply : interop::View {
  using View::View;
  bool assigned() const { return get<bool>("assigned"); }
  interop::List<GPUInfo> gpu_info_list() const {
    return get<interop::List<GPUInfo>>("gpu_info_list");
  }
};

// The reply of either device call.
struct DeviceReply : interop::View {
  using View::View;
  // Both sides are Python numbers. The name is resolved at each call, so an unknown one raises
  // ValueError instead of returning false.
  bool result_is(const char* name) const {
    return interop::equal(get("result"), result_type().value(name));
  }
  // The result's name, or its number when it lies outside the enumeration.
  std::string result_name() const {
    // The message holds the result as a plain number. If, say, 99 has no name in the enumeration,
    // Name raises ValueError and the caller gets the text "99". Other exceptions still reach the
    // caller.
    const nb::object result = get("result");
    return interop::try_except(
        [&] { return result_type().name_of(result); }, PyExc_ValueError,
        [&](nb::handle) { return interop::as<std::string>(nb::str(result)); });
  }
  // If the reply carries no device, this is a default message with an empty uuid and zero memory,
  // so look at the result before using it.
  GPUDevice gpu_device() const { return get<GPUDevice>("gpu_device"); }
  interop::List<GPUDevice> gpu_devices() const {
    return get<interop::List<GPUDevice>>("gpu_devices");
  }

 private:
  static EnumType result_type() { return EnumType(pb::type("GetGPUDeviceResult")); }
};

}  // namespace gpu_assigner::pb
