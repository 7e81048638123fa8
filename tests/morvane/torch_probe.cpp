// The private members of PyTorch that we use, for test_pytorch_torch.py.

#include "interop/interop.h"
#include "morvane/frameworks/torch_private.h"

INTEROP_MODULE(torch_probe, m) {
  m.def("private_members", [] {
    nb::list members;
    for (const std::string_view path : morvane::torch_private::kMembers) {
      members.append(nb::str(path.data(), path.size()));
    }
    return members;
  });
}
