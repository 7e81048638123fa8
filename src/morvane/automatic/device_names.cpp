#include "morvane/automatic/device_names.h"

#include <charconv>

namespace morvane::automatic {
namespace {

using namespace interop;

std::optional<std::int64_t> parse_cuda_index(std::string_view text) {
  constexpr std::string_view kPrefix = "cuda:";
  if (text == "cuda") return 0;
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t index = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), index);
  return parsed.ec == std::errc() ? std::optional(index) : std::nullopt;
}

// Parts of PyTorch learn a tensor's real device behind the hook's back and then name it in a call,
// as `clip_grad_norm_` does. That is no second device of the program's.
bool is_the_held_gpu(nb::handle name, std::int64_t index) {
  const Controller state = controller();
  return Device::is_cuda_device(name) && state.user_devices().contains(index) &&
         !state.held_devices().contains(index) && Device(name).index().has_value();
}

}  // namespace

std::optional<std::int64_t> cuda_index_of(nb::handle name, bool allow_int) {
  if (PyLong_Check(name.ptr())) {
    return allow_int ? std::optional(as<std::int64_t>(name)) : std::nullopt;
  }
  if (PyUnicode_Check(name.ptr())) return parse_cuda_index(as<std::string>(name));
  if (Device::is_cuda_device(name)) return Device(name).index().value_or(0);
  return std::nullopt;
}

std::optional<Device> gpu_for(nb::handle name, bool allow_int) {
  const std::optional<std::int64_t> index = cuda_index_of(name, allow_int);
  if (!index) return std::nullopt;
  return is_the_held_gpu(name, *index) ? Device(name) : controller().device_for(*index);
}

nb::object to_actual_device(nb::handle name, bool allow_int) {
  return gpu_for(name, allow_int).value_or(Device(name));
}

nb::object to_user_device(nb::handle device) {
  if (!Device::is_cuda_device(device)) return nb::borrow(device);
  return controller().user_devices().find(Device(device).index()).value_or(Device(device));
}

}  // namespace morvane::automatic
