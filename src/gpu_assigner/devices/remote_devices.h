// The GPUs of another assigner: the methods of `RemoteGPUDevice` and `RemotePendrel`.
#pragma once

#include "gpu_assigner/client.h"
#include "gpu_assigner/devices/accounting.h"

namespace gpu_assigner::remote {

struct Gpu : DeviceFields {
  using DeviceFields::DeviceFields;
  Client client() const { return get<Client>("_client"); }
  void set_client(const Client& client) const { set("_client", client); }
};

struct Finder : DeviceFinder {
  using DeviceFinder::DeviceFinder;
  Client client() const { return get<Client>("_client"); }
  void set_client(nb::handle client) const { set("_client", client); }
  void set_server(const std::string& address, std::int64_t port) const {
    set("_addr", address);
    set("_port", port);
  }
  std::string address() const { return get<std::string>("_addr"); }
  std::int64_t port() const { return get<std::int64_t>("_port"); }
};

// `RemoteGPUDevice`, for its methods' `super` and for the finder, which makes its objects.
inline interop::ClassHandle device_class;

void init_device(const Gpu& self, const Client& client, nb::handle name, nb::handle uuid,
                 nb::handle index, nb::handle bus_id, nb::handle total_memory);
void update_actual_free_memory(const Gpu& self);

void init_finder(const Finder& self, const std::string& address, std::int64_t port);
nb::list find_devices(const Finder& self);

}  // namespace gpu_assigner::remote
