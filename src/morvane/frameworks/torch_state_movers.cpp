#include "morvane/frameworks/torch_state_movers.h"

namespace morvane {
namespace {

using namespace interop;

struct Tensor : View {
  using View::View;
  std::optional<Tensor> grad() const { return get<std::optional<Tensor>>("_grad"); }
  void move_data_to(nb::handle device) const { set("data", get("data").attr("to")(device)); }
};

void move_if_tensor(nb::handle value, nb::handle device) {
  if (!is_instance(value, global("torch").attr("Tensor"))) return;
  const Tensor tensor(value);
  tensor.move_data_to(device);
  if (const auto grad = tensor.grad()) grad->move_data_to(device);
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
