#pragma once

#include "interop/interop.h"

namespace gpu_assigner {

// Returns `work()`, run while NVML is initialised, or `on_failure(error)` for an NVMLError. A
// missing driver is thus reported as such, where a `Pendrel` would log it, go on, and fail less
// tellingly.
template <class Work, class OnFailure>
auto with_nvml(Work&& work, OnFailure&& on_failure) {
  const nb::object nvml = interop::import("pynvml");
  const auto initialised = [&] {
    nvml.attr("nvmlInit")();
    return interop::try_finally(work, nvml.attr("nvmlShutdown"));
  };
  return interop::try_except(initialised, nvml.attr("NVMLError"), on_failure);
}

}  // namespace gpu_assigner
