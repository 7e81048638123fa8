#include "morvane/automatic/special_handlers.h"

#include "morvane/automatic/hook.h"

namespace morvane::automatic::handlers {
namespace {

using namespace interop;

// Nothing for a tensor that is neither traced nor on the GPU held. One can be there untraced,
// since `nn.Parameter` makes its tensor without a torch call.
std::optional<Device> user_device_of(const Tensor& tensor) {
  const Controller state = controller();
  if (std::optional<Device> traced = state.tracer().tensors().find(tensor)) return traced;
  if (!tensor.is_cuda()) return std::nullopt;
  return state.user_devices().find(tensor.device().index());
}

// The text of a CPU tensor names no device.
std::string with_device_added(std::string text, const Device& device) {
  if (const std::size_t dtype = text.find("dtype"); dtype != std::string::npos) {
    return text.insert(dtype, format("device='{}', ", device));
  }
  assert_that(text.ends_with(')'));
  return text.insert(text.size() - 1, format(", device='{}'", device));
}

}  // namespace

nb::object pass_through(TorchCall& call) { return call.run(); }

nb::object tensor_repr(TorchCall& call) {
  nb::object text = call.run();
  const Tensor tensor(call.arg(0));
  const std::optional<Device> shown = user_device_of(tensor);
  if (!shown) return text;
  if (contains(text, nb::str("device"))) {
    return text.attr("replace")(text_of(tensor.device()), text_of(*shown));
  }
  return to_python(with_device_added(as<std::string>(text), *shown));
}

nb::object tensor_device(TorchCall& call) {
  const Device real(call.run());
  return user_device_of(Tensor(call.arg(0))).value_or(real);
}

nb::object tensor_get_device(TorchCall& call) {
  nb::object real = call.run();
  const std::optional<Device> shown = user_device_of(Tensor(call.arg(0)));
  return shown ? to_python(shown->index().value_or(0)) : real;
}

nb::object parse_to(TorchCall& call) {
  map_device_argument(call, 0);
  map_device_keyword(call);
  const auto parsed = List<>::copy_of(call.run());
  parsed.put(0, to_user_device(parsed.front()));
  return nb::tuple(parsed);
}

nb::object tensor_data_set(TorchCall& call) {
  const Controller state = controller();
  if (restore_arguments(state, call)) state.note_cuda_use();
  nb::object result = call.run();

  const Tensor target(call.arg(0));
  if (const std::optional<Device> shown = user_device_of(Tensor(call.arg(1)))) {
    state.tracer().tensors().put(target, *shown);
  } else {
    state.tracer().tensors().erase(target);
  }
  return result;
}

// A backward pass can outlast the idle timeout. It uses the GPU to its end.
nb::object tensor_backward(TorchCall& call) {
  const Controller state = controller();
  restore_arguments(state, call);
  nb::object result = call.run();
  state.tracer().add_grads();
  if (Tensor(call.arg(0)).is_cuda()) state.note_cuda_use();
  return result;
}

nb::object tensor_cuda(TorchCall& call) {
  const Controller state = controller();
  restore_arguments(state, call);
  // `Module.cuda()` passes None in the device's position.
  if (call.args().size() > 1 && call.arg(1).is_none()) call.set_arg(1, Device::named("cuda"));
  if (!map_device_argument(call, 1) && !map_device_keyword(call)) {
    call.set_device_keyword(state.device_for(0));
  }
  nb::object result = call.run();
  trace_result(state, result, Tensor::python_type());
  state.note_cuda_use();
  return result;
}

}  // namespace morvane::automatic::handlers
