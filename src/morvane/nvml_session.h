// Questions to NVML whose answer is optional: without a driver there simply is none.
#pragma once

#include "gpu_assigner/devices/nvml.h"

namespace morvane {

using gpu_assigner::Nvml;
using gpu_assigner::ProcessRecord;

// Returns `question(nvml)`, or an empty value of its type if NVML fails.
template <class Question>
auto ask_nvml(Question&& question) {
  using Answer = std::invoke_result_t<Question, const Nvml&>;
  return gpu_assigner::with_nvml([&] { return question(Nvml::imported()); },
                                 [](nb::handle) { return Answer(); });
}

}  // namespace morvane
