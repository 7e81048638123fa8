#include "morvane/frameworks/torch_state_movers.h"

#include <algorithm>
#include <vector>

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

  static nb::object python_type() { return global("Optimizer"); }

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

// A learning-rate scheduler, which keeps its tensors among its attributes.
struct Scheduler : View {
  using View::View;

  Dict<> attributes() const { return get<Dict<>>("__dict__"); }
};

// Where PyTorch would put it: a step counter stays on the CPU unless the optimizer needs it on the
// device.
void move_state(const Optimizer& optimizer, nb::handle device) {
  const nb::set on_device = optimizer.counting_on_device();
  const nb::str step("step");
  const nb::object cpu = Device::named("cpu");
  for (const auto& [parameter, state] : optimizer.state().items()) {
    if (!nb::isinstance<nb::dict>(state)) {
      move_if_tensor(state, device);
      continue;
    }
    const nb::object step_device = on_device.contains(parameter) ? nb::borrow(device) : cpu;
    for (const auto& [key, value] : Dict<>(state).items()) {
      move_if_tensor(value, key.equal(step) ? step_device : nb::borrow(device));
    }
  }
}

// By identity: an optimizer need not be hashable.
void move_all_states(const Optimizer& optimizer, nb::handle device,
                     std::vector<nb::handle>& moved) {
  if (std::ranges::any_of(moved, [&](nb::handle other) { return other.is(optimizer); })) return;
  moved.push_back(optimizer);  // Two may hold each other.
  move_state(optimizer, device);
  for (const Optimizer& inner : optimizer.inner()) move_all_states(inner, device, moved);
}

}  // namespace

void optimizer_to(nb::handle optimizer, nb::handle device) {
  std::vector<nb::handle> moved;
  move_all_states(Optimizer(nb::borrow(optimizer)), device, moved);
}

void scheduler_to(nb::handle scheduler, nb::handle device) {
  move_tensor_values(Scheduler(nb::borrow(scheduler)).attributes(), device);
}

}  // namespace morvane
