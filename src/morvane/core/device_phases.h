// Borrowing a GPU and giving it back. In restart mode each of these may end the process instead of
// returning: it saves a checkpoint and tells the launcher what to start next.
#pragma once

#include "morvane/core/allocator.h"

namespace morvane {

// The module's own `ReleasePolicy`.
inline interop::ClassHandle release_policy_class;

void on_device_begin(const Allocator& self, nb::handle device,
                     std::optional<std::int64_t> memory_usage_hint);
void on_device_end(const Allocator& self, nb::handle release_policy);
void finalize(const Allocator& self);

}  // namespace morvane
