// The private members of Keras that the TensorFlow allocator reads, for test_keras_tensorflow.py.

#include "morvane/frameworks/tf_views.h"

using namespace interop;

INTEROP_MODULE(keras_probe, m) {
  m.def("private_members", [] {
    nb::list members;
    for (const morvane::keras_private::Member& member : morvane::keras_private::kMembers) {
      members.append(nb::make_tuple(member.owner, member.name));
    }
    return members;
  });
}
