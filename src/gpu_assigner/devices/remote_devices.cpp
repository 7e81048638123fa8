/*
 * Fetches the GPUs of another assigner and keeps each device's measured free memory up to date
 * from that assigner's replies. `init_finder` opens the client, `find_devices` hands it to each
 * device it builds, and `update_actual_free_memory` later uses it to ask about one GPU. Failed
 * requests are logged and still reach the caller.
 */
#include "gpu_assigner/devices/remote_devices.h"

namespace gpu_assigner::remote {
namespace {

using namespace interop;

template <class Action>
auto logging_failure(const std::string& what, Action&& action) {
  // Catching `Exception` lets KeyboardInterrupt and SystemExit pass without a log entry. The bare
  // `throw` passes on the error being handled, so it must run inside the handler.
  return try_except(action, PyExc_Exception, [&](nb::handle error) -> decltype(action()) {
    logger().error("{}: {}", error, what);
    throw;
  });
}

nb::object device_from(const pb::GPUDevice& record, const Client& client) {
  return defined_class(device_class)("client"_a = client, "name"_a = record.name(),
                                     "uuid"_a = record.uuid(), "index"_a = record.index(),
                                     "bus_id"_a = record.bus_id(),
                                     "total_memory"_a = record.total_memory());
}

}  // namespace

void init_device(const Gpu& self, const Client& client, nb::handle name, nb::handle uuid,
                 nb::handle index, nb::handle bus_id, nb::handle total_memory) {
  super(device_class, self).attr("__init__")(name, uuid, index, bus_id, total_memory);
  // Until the first update the whole GPU counts as free. The base `__init__` has to run before
  // this, as it sets the total.
  self.set_actual_free_memory(self.total_memory());
  self.set_client(client);
  self.set_address(global<SocketModule>("socket").address_of_host(client.address()));
}

void update_actual_free_memory(const Gpu& self) {
  const pb::GPUInfo gpu = self.to_gpu_info();
  logging_failure("Failed getting remote GPUDevice", [&] {
    const pb::DeviceReply reply = self.client().get_updated_device(gpu);
    if (!reply.result_is("Succeeded")) {
      raise(PyExc_RuntimeError, "GetOneUpdatedGPUDevice for {} answered {}", gpu.gpu_uuid(),
            reply.result_name());
    }
    // Reached only after a "Succeeded" reply, so a failed update leaves the previous figure in
    // place.
    self.set_actual_free_memory(reply.gpu_device().free_memory());
  });
}

void init_finder(const Finder& self, const std::string& address, std::int64_t port) {
  self.set_server(address, port);
  logging_failure(format("Failed establishment of connection with {}:{}", address, port), [&] {
    self.set_client(
        global("new_client")("job_uuid"_a = "dummy", "address"_a = address, "port"_a = port));
  });
}

nb::list find_devices(const Finder& self) {
  return logging_failure("Failed getting remote GPUDevices", [&] {
    const pb::DeviceReply reply = self.client().get_all_devices();
    nb::list devices;
    // An assigner that reports no devices gives an empty list, not an error.
    if (reply.result_is("NotFound")) return devices;
    if (!reply.result_is("Succeeded")) {
      raise(PyExc_RuntimeError, "GetAllInitialGPUDevices at {}:{} answered {}", self.address(),
            self.port(), reply.result_name());
    }
    for (const pb::GPUDevice& record : reply.gpu_devices()) {
      devices.append(device_from(record, self.client()));
    }
    return devices;
  });
}

}  // namespace gpu_assigner::remote
