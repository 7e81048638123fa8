// The members of PyTorch outside its public interface that we use, in one place, so that a test can
// name the one that a new version has changed. Each is a path below `torch`; code names them
// through `listed`, `Path` or `member`, which do not compile for a path that is missing here.
#pragma once

#include <array>
#include <stdexcept>
#include <string_view>

namespace morvane::torch_private {

inline constexpr std::array<std::string_view, 24> kMembers = {
    "_C.DisableTorchFunction",
    "_C.ScriptFunction",
    "_C.ScriptMethod",
    "_C.ScriptMethod.owner",
    "_C._set_conj",
    "_C._set_neg",
    "_C._set_grad_enabled",
    "_C._nn._parse_to",
    "_C._functorch.is_functorch_wrapped_tensor",
    "_C._functorch.get_unwrapped",
    "_C._jit_debug_module_iterators",
    "_C._is_torch_function_mode_enabled",
    "_C._cuda_clearCublasWorkspaces",
    "utils._device.DeviceContext",
    "utils._device.DeviceContext.device",
    "utils._device._device_constructors",
    "_C._get_tracing_state",
    "_C._set_tracing_state",
    // Read off instances.
    "Tensor._grad",
    "Tensor._base",
    "Tensor._use_count",
    "nn.parallel.DistributedDataParallel._comm_hooks",
    "nn.parallel.DistributedDataParallel._delay_all_reduce_params",
    "distributed.optim.ZeroRedundancyOptimizer._clear_cache",
};

// A throw is no constant expression, so an unlisted path stops the build here.
consteval const char* listed(const char* path) {
  for (const std::string_view member : kMembers) {
    if (member == path) return path;
  }
  throw std::logic_error("not a listed private member of torch");
}

// A listed path, as a parameter: an unlisted one does not compile.
struct Path {
  // NOLINTNEXTLINE(google-explicit-constructor): it stands for its text.
  consteval Path(const char* path) : text(listed(path)) {}
  const char* text;
};

// The name of a listed member of `owner`'s instances, given back as the same literal, since
// attribute lookups find their cached Python strings by its address.
template <std::size_t N>
consteval const char (&member(std::string_view owner, const char (&name)[N])) [N] {
  const std::string_view tail(name, N - 1);
  for (const std::string_view path : kMembers) {
    if (path.size() == owner.size() + 1 + tail.size() && path.starts_with(owner) &&
        path[owner.size()] == '.' && path.ends_with(tail)) {
      // NOLINTNEXTLINE(bugprone-return-const-ref-from-parameter): a literal, never a temporary.
      return name;
    }
  }
  throw std::logic_error("not a listed private member of torch");
}

}  // namespace morvane::torch_private
