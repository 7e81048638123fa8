// Translates between the CUDA devices that the program names and the GPU that the job holds.
#pragma once

#include "morvane/automatic/controller.h"

namespace morvane::automatic {

inline Controller controller() { return interop::module_value<"SorvikKiv", Controller>(); }

// Nothing if `name` does not name a CUDA device.
std::optional<std::int64_t> cuda_index_of(nb::handle name, bool allow_int);

// The GPU that stands for a CUDA device's name. Acquires one if none is held.
std::optional<Device> gpu_for(nb::handle name, bool allow_int);

// These two return anything else unchanged.
nb::object to_actual_device(nb::handle name, bool allow_int);
nb::object to_user_device(nb::handle device);

}  // namespace morvane::automatic
