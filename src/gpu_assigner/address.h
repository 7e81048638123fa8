// A server's address as gRPC and people write it.
#pragma once

#include <string>

namespace gpu_assigner {

inline std::string host_and_port(const std::string& host, int port) {
  const bool is_bare_ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return (is_bare_ipv6 ? '[' + host + ']' : host) + ':' + std::to_string(port);
}

}  // namespace gpu_assigner
