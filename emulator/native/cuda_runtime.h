// Devices, streams, events and random generators, as PyTorch asks a backend for them.
#pragma once

#include <ATen/core/Generator.h>

namespace emulator {

// The CPU generator that does the drawing for `generator`, or for the device's default one.
at::Generator host_generator(const std::optional<at::Generator>& generator, c10::Device device);

}  // namespace emulator
