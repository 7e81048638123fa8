// The garbage collector of this process, as the launcher keeps it away from what it has loaded.
#pragma once

#include "interop/view.h"

namespace morvane::launcher {

// The `gc` module.
struct Collector : interop::View {
  using View::View;

  static Collector of_this_process() { return Collector(interop::import("gc")); }

  bool is_enabled() const { return call<bool>("isenabled"); }
  void enable() const { call("enable"); }
  void disable() const { call("disable"); }

  // Leaves every object tracked now out of all later collections.
  void freeze() const { call("freeze"); }
  bool has_frozen_objects() const { return call<std::int64_t>("get_freeze_count") > 0; }
  // Puts every object tracked now in the oldest generation: freezing and thawing does. It would
  // also thaw what is frozen already.
  void age_all_objects() const {
    freeze();
    call("unfreeze");
  }
};

}  // namespace morvane::launcher
