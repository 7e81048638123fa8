// A DistributedDataParallel wrapper, and how to make its like around a module that has moved.
#pragma once

#include <vector>

#include "morvane/frameworks/torch_views.h"

namespace morvane {

// A `DistributedDataParallel`.
struct DataParallel : interop::View {
  using View::View;

  nb::object module() const { return get("module"); }
  void register_comm_hook(nb::handle state, nb::handle hook) const {
    call("register_comm_hook", state, hook);
  }
};

struct CommHook {
  nb::object hook;
  nb::object state;
};

// A wrapper's settings, read once, to wrap its module again on another device. Everything that the
// program gave the wrapper is kept but the devices, which the new one finds on the module, and the
// broadcast at its making, which a move must not repeat.
class WrapperSettings {
 public:
  // Raises ValueError for a wrapper that cannot be made again, before anything is changed.
  explicit WrapperSettings(const DataParallel& wrapper);

  // A wrapper that was on one of the `replaced` groups goes on `group` instead, unless that is
  // None.
  DataParallel wrap(nb::handle module, nb::handle group,
                    const std::vector<nb::object>& replaced) const;

 private:
  nb::object type_;
  nb::dict options_;
  std::vector<CommHook> comm_hooks_;
};

}  // namespace morvane
