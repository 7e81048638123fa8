// When the job takes a GPU, and when it gives it back.
#pragma once

#include "morvane/automatic/controller.h"

namespace morvane::automatic {

Device acquire_device(const Controller& cls);
Device get_actual_device(const Controller& cls, std::int64_t user_index);
void release_device_if_timeout(const Controller& cls, double timeout);

}  // namespace morvane::automatic
