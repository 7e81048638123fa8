// The private members of protobuf and grpc that we use, for test_protocol.py.

#include "gpu_assigner/proto/private_members.h"
#include "interop/interop.h"

namespace {

template <std::size_t N>
nb::list listed(const std::array<gpu_assigner::PrivateMember, N>& members) {
  nb::list pairs;
  for (const gpu_assigner::PrivateMember& member : members) {
    pairs.append(nb::make_tuple(member.owner, member.name));
  }
  return pairs;
}

}  // namespace

INTEROP_MODULE(protocol_probe, m) {
  m.def("protobuf_members", [] { return listed(gpu_assigner::protobuf_private::kMembers); });
  m.def("grpc_members", [] { return listed(gpu_assigner::grpc_private::kMembers); });
}
