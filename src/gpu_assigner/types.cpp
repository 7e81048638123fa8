// gpu_assigner.types: the types that callers of the client pass.

#include "interop/interop.h"

using namespace interop;

INTEROP_MODULE(types, m) {
  m.doc("The types that callers of the client pass.");

  const nb::dict fields;
  fields["hint_type"] =
      import_from("typing", "Literal")[nb::make_tuple("measurement", "user_hint")];
  fields["n_bytes"] = builtin("int");
  const nb::object hint = import_from("typing", "TypedDict")("MemoryUsageHint", fields);
  // `TypedDict`, called as a function, takes the module from the calling Python frame. Native code
  // has no such frame, so the right name is set here.
  hint.attr("__module__") = global("__name__");
  m.constant("MemoryUsageHint", hint);
}
