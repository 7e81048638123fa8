// The path that every torch call takes in the automatic mode.
#pragma once

#include "morvane/automatic/device_names.h"
#include "morvane/automatic/function_mode.h"

namespace morvane::automatic {

nb::object torch_function(nb::handle self, nb::handle function, nb::handle types, nb::handle args,
                          nb::handle kwargs);

// If the tensors in `inputs`, a tree, include an evacuated one, brings back all that left with it,
// and returns true.
bool restore_inputs(const Controller& state, nb::handle inputs);
bool restore_inputs(const Controller& state, const Tracer& tracer, nb::handle inputs);
bool restore_arguments(const Controller& state, TorchCall& call);
bool restore_arguments(const Controller& state, const Tracer& tracer, TorchCall& call);

// Each replaces a CUDA device's name or number by the GPU held, and returns whether there was one.
bool map_device_argument(TorchCall& call, std::size_t position);
bool map_device_keyword(TorchCall& call);

// Traces the CUDA tensors in what a call returned, and returns whether there were any.
// The tracer, if given, saves looking it up.
bool trace_result(const Controller& state, nb::handle result, nb::handle tensor_type);
bool trace_result(const Controller& state, const std::optional<Tracer>& tracer, nb::handle result,
                  nb::handle tensor_type);

}  // namespace morvane::automatic
