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

struct Optimizer : View {
  using View::View;

  static nb::handle python_type() {
    static const nb::handle type = nb::object(import("torch.optim").attr("Optimizer")).release();
    return type;
  }

  Dict<> state() const { return get<Dict<>>("state"); }
  // Stand-ins that keep only a state have none.
  Iterable<Dict<>> param_groups() const {
    return Iterable<Dict<>>(nb::getattr(*this, "param_groups", nb::tuple()));
  }

  // The parameters whose step counter PyTorch keeps on their device, as a fused or capturable
  // optimizer needs. The others count their steps on the CPU.
  nb::set counting_on_device() const {
    nb::set parameters;
    for (const Dict<>& group : param_groups()) {
      const auto flag = [&](const char* name) {
        return truth(group.find(nb::str(name)).value_or(nb::none()));
      };
      const bool on_device = flag("fused") || flag("capturable");
      if (!on_device) continue;
      for (const nb::object& parameter : Iterable<>(group.at(nb::str("params")))) {
        parameters.add(parameter);
      }
    }
    return parameters;
  }

  // Those that this one holds to do its work, as a sharded optimizer holds its shard's.
  std::vector<Optimizer> inner() const {
    std::vector<Optimizer> found;
    for (const nb::object& value : Dict<>(get("__dict__")).values()) {
      if (!value.is(*this) && is_instance(value, python_type())) found.emplace_back(value);
    }
    return found;
  }
};

// Where PyTorch's own load_state_dict would put it.
void move_state(const Optimizer& optimizer, nb::handle device) {
  const nb::set on_device = optimizer.counting_on_device();
  const nb::str step("step");
  for (const auto& [parameter, state] : optimizer.state().items()) {
    if (!nb::isinstance<nb::dict>(state)) {
      move_if_tensor(state, device);
      continue;
    }
    const bool keeps_step = on_device.contains(parameter);
    for (const auto& [key, value] : Dict<>(state).items()) {
      if (keeps_step || !key.equal(step)) move_if_tensor(value, device);
    }
  }
}

void move_all_states(const Optimizer& optimizer, nb::handle device) {
  move_state(optimizer, device);
  for (const Optimizer& inner : optimizer.inner()) move_all_states(inner, device);
}

}  // namespace

void optimizer_to(nb::handle optimizer, nb::handle device) {
  move_all_states(Optimizer(nb::borrow(optimizer)), device);
}

void scheduler_to(nb::handle scheduler, nb::handle device) {
  move_tensor_values(Dict<>(scheduler.attr("__dict__")), device);
}

}  // namespace morvane
