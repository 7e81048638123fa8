#include "interop/module.h"

#include <utility>

#include "interop/errors.h"

namespace interop {
namespace {

// Each shared library has its own copy of these. The module's reference is never given back: its
// functions may outlive its entry in sys.modules, and no destructor may touch Python at exit.
PyObject* current_module = nullptr;
detail::DefineModule define_module = nullptr;
const char* logger_attribute = "logger";

int execute(PyObject* module) noexcept {
  nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);
  if (nb::detail::internals == nullptr) return -1;

  PyObject* earlier = std::exchange(current_module, Py_NewRef(module));
  try {
    define_module(Module(module));
    return 0;
  } catch (...) {
    detail::set_error_from_current_exception();
    // The functions of an earlier, successful import must not see a half-made module.
    if (earlier != nullptr) current_module = earlier;
    return -1;
  }
}

}  // namespace

nb::handle detail::this_module() { return current_module; }

Logger logger() { return Logger(nb::getattr(current_module, logger_attribute)); }

PyObject* detail::init_module(const char* name, DefineModule define) noexcept {
  static PyObject* definition = nullptr;
  define_module = define;
  nb::detail::init_singletons();
  if (!nb::detail::nb_backend_init(name)) return nullptr;
  if (definition == nullptr) {
    definition =
        NB_CALL(module_new)(name, nullptr, reinterpret_cast<void*>(execute), NB_ABI_MINOR_TAG);
  }
  return definition;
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
