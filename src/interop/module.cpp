#include "interop/module.h"

#include <utility>

#include "interop/errors.h"

namespace interop {
namespace {

// Each shared library has its own copy of these, and they are the same for all its module objects.
detail::DefineModule define_module = nullptr;
const char* logger_attribute = "logger";

// Borrowed: a function call or a definition that is under way keeps the module object alive.
thread_local PyObject* running_module = nullptr;

// What each module object owns besides its dictionary.
struct State {
  PyObject* classes;
};

State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

int traverse_state(PyObject* module, visitproc visit, void* arg) {
  State* state = state_of(module);
  if (state != nullptr) Py_VISIT(state->classes);
  return 0;
}

int clear_state(PyObject* module) {
  State* state = state_of(module);
  if (state != nullptr) Py_CLEAR(state->classes);
  return 0;
}

void free_state(void* module) { clear_state(static_cast<PyObject*>(module)); }

int execute(PyObject* module) noexcept {
  if (!nb::register_module(module)) return -1;
  const detail::ModuleScope scope(module);
  try {
    define_module(Module(module));
    return 0;
  } catch (...) {
    detail::set_error_from_current_exception();
    return -1;
  }
}

}  // namespace

detail::ModuleScope::ModuleScope(PyObject* module) noexcept
    : slot_(&running_module), outer_(std::exchange(*slot_, module)) {}

detail::ModuleScope::~ModuleScope() { *slot_ = outer_; }

nb::handle detail::this_module() {
  if (running_module == nullptr) raise(PyExc_SystemError, "no module of this library is running");
  return running_module;
}

nb::handle detail::defined_classes() {
  const nb::handle module = this_module();
  State* state = state_of(module.ptr());
  if (state == nullptr) raise(PyExc_SystemError, "{!r} was not made by this library", module);
  if (state->classes == nullptr) state->classes = nb::list().release().ptr();
  return state->classes;
}

std::size_t detail::reserve_class() {
  const nb::handle classes = defined_classes();
  const auto position = static_cast<std::size_t>(nb::len(classes));
  nb::borrow<nb::list>(classes).append(nb::none());
  return position;
}

Logger logger() { return Logger(nb::getattr(detail::this_module(), logger_attribute)); }

// A definition of our own rather than nanobind's, so that an exception ends the import unchanged,
// as it would in a module written in Python.
PyObject* detail::init_module(const char* name, DefineModule define) noexcept {
  define_module = define;
  static PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void*>(execute)},
#if PY_VERSION_HEX >= 0x030C0000
      // The library's statics would be shared between interpreters.
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
      {0, nullptr},
  };
  static PyModuleDef definition = {
      .m_base = PyModuleDef_HEAD_INIT,
      .m_name = name,
      .m_doc = nullptr,
      .m_size = sizeof(State),
      .m_methods = nullptr,
      .m_slots = slots,
      .m_traverse = traverse_state,
      .m_clear = clear_state,
      .m_free = free_state,
  };
  return PyModuleDef_Init(&definition);
}

void Module::import(const char* name, const char* alias) const {
  const nb::object module = interop::import(name);
  if (alias != nullptr) {
    constant(alias, module);
    return;
  }
  const std::string dotted = name;
  const std::string top = dotted.substr(0, dotted.find('.'));
  constant(top.c_str(), interop::import(top.c_str()));
}

void Module::import_from(const char* source, std::initializer_list<const char*> names) const {
  for (const char* name : names) constant(name, interop::import_from(source, name));
}

Logger Module::add_logger(const char* attribute) const {
  logger_attribute = attribute;
  constant(attribute, Logger::named(get<std::string>("__name__")));
  return logger();
}

}  // namespace interop
