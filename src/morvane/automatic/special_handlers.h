// The torch functions that show a tensor's device, or for which mapping arguments is not enough.
// The hook adds nothing to what a handler does.
#pragma once

#include "morvane/automatic/function_mode.h"

namespace morvane::automatic::handlers {

nb::object pass_through(TorchCall& call);
nb::object tensor_repr(TorchCall& call);
nb::object tensor_device(TorchCall& call);
nb::object tensor_get_device(TorchCall& call);
nb::object parse_to(TorchCall& call);
nb::object tensor_data_set(TorchCall& call);
nb::object tensor_backward(TorchCall& call);
nb::object tensor_cuda(TorchCall& call);

}  // namespace morvane::automatic::handlers
