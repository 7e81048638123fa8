// A mapping that holds its keys weakly and compares them by identity, in C++: the hook writes one
// entry on every torch call that returns a GPU tensor, which PyTorch's own such map does in Python.
#pragma once

#include "interop/interop.h"

namespace morvane::automatic {

// Makes the type, which `WeakIdMap()` then instantiates. Any mapping view takes it: it offers the
// mapping protocol, `get`, `pop`, `setdefault`, `update`, `keys`, `values`, `items`, `clear`,
// `copy`, `|` and `|=`, and keeps the order in which keys were first added.
nb::object make_weak_map_type();

// An empty map, of the type made last: a caller of ours need not find the type by its name.
nb::object new_weak_map();

}  // namespace morvane::automatic
