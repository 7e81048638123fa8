// What the module of every framework allocator needs so that `--without-kiv` can replace its class.
#pragma once

#include "morvane/core/allocator.h"

namespace morvane {

inline void import_allocator_support(const interop::Module& m) {
  m.import_from("morvane.noop", {"NoopMorvane", "replace_to_target_class_if"});
  m.import_from("morvane.env", {"get_config_without_kiv"});
  m.import_from("morvane.history", {"record_history"});
}

// The class decorator. It decides once, while the module loads.
inline nb::object unless_switched_off() {
  using interop::global;
  return global("replace_to_target_class_if")(global("get_config_without_kiv")(),
                                              global("NoopMorvane"));
}

}  // namespace morvane
