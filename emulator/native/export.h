#pragma once

// Marks a function that Python reaches through ctypes.
#define EMULATOR_EXPORT extern "C" __attribute__((visibility("default")))
