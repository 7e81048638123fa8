// SIGUSR1, the launcher's cue to check whether the GPU lies idle.
#pragma once

#include "morvane/automatic/controller.h"

namespace morvane::automatic {

nb::object make_signal_handler(const Controller& cls, double timeout);
void set_signal_handler(const Controller& cls);

// Keeps the lock for good, so that no release can start afterwards.
void unset_signal_handler(const Controller& cls);

}  // namespace morvane::automatic
