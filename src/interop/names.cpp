#include <unordered_map>

#include "interop/view.h"

namespace interop::detail {

std::array<InternedName, kNameSlots> interned_names;

// Every name that was ever asked for, so that one which lost its slot to another is still found.
// The strings are never released: there are only as many as the literals in the program, and so
// nothing is left to do at exit.
nb::handle intern_name(const char* text) {
  static auto& all = *new std::unordered_map<const char*, PyObject*>();
  PyObject*& object = all[text];
  if (object == nullptr) object = checked(PyUnicode_InternFromString(text)).release().ptr();
  interned_names[name_slot(text)] = {text, object};
  return object;
}

}  // namespace interop::detail
