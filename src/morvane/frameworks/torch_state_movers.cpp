#include "morvane/frameworks/torch_state_movers.h"

#include "morvane/frameworks/torch_views.h"

namespace morvane {
namespace {

using namespace interop;

void move_data(const Tensor& tensor, nb::handle device) {
  tensor.set_data(tensor.data().to(device));
}

void move_if_tensor(nb::handle value, nb::handle device) {
  if (!is_instance(value, Tensor::python_type())) return;
  const Tensor tensor(value);
  move_data(tensor, device);
  if (const auto grad = tensor.raw_grad()) move_data(*grad, device);
}

void move_tensor_values(const Dict<>& mapping, nb::handle device) {
  for (const nb::object& value : mapping.values()) move_if_tensor(value, device);
}

}  // namespace

void optimizer_to(nb::handle optimizer, nb::handle device) {
  for (const nb::object& state : Dict<>(optimizer.attr("state")).values()) {
    if (nb::isinstance<nb::dict>(state)) {
      move_tensor_values(Dict<>(state), device);
    } else {
      move_if_tensor(state, device);
    }
  }
}

void scheduler_to(nb::handle scheduler, nb::handle device) {
  move_tensor_values(Dict<>(scheduler.attr("__dict__")), device);
}

}  // namespace morvane
