#include "morvane/automatic/program.h"

namespace morvane::automatic {
namespace {

using namespace interop;

nb::object sys() { return import("sys"); }

// `python -m` has put the working directory first, unless it was told to add nothing.
void set_first_search_path(nb::handle entry, bool even_if_safe) {
  const nb::object flags = sys().attr("flags");
  const List<> path(sys().attr("path"));
  if (!truth(nb::getattr(flags, "safe_path", flags.attr("isolated")))) {
    path.put(0, nb::borrow(entry));
  } else if (even_if_safe) {
    path.attr("insert")(0, entry);
  }
}

nb::object read_script(const std::string& path) {
  return try_except(
      [&] { return import("pathlib").attr("Path")(path).attr("read_bytes")(); }, PyExc_OSError,
      [&](nb::handle error) -> nb::object {
        builtin("print")(
            format("morvane.sorvik_main: can't open file {!r}: {}", path, error.attr("strerror")),
            "file"_a = sys().attr("stderr"));
        raise(nb::handle(PyExc_SystemExit)(2));
      });
}

nb::object new_main_module() {
  nb::object module = import("types").attr("ModuleType")("__main__");
  module.attr("__builtins__") = import("builtins");
  module.attr("__annotations__") = nb::dict();
  sys().attr("modules")["__main__"] = module;
  return module;
}

void report(nb::handle excepthook, nb::handle program_error, nb::handle program_traceback,
            nb::handle type, nb::handle error, nb::handle traceback) {
  sys().attr("excepthook") = excepthook;
  if (error.is(program_error)) error.attr("__traceback__") = traceback = program_traceback;
  excepthook(type, error, traceback);
}

// The exception still travels up to the interpreter, which alone can end as it does on each kind.
void report_with_present_traceback(const nb::object& error) {
  sys().attr("excepthook") =
      function("excepthook", report, capture(sys().attr("excepthook")), capture(error),
               capture(error.attr("__traceback__")), arg("type"), arg("value"), arg("traceback"));
}

}  // namespace

Program::Program(std::vector<std::string> words) {
  if (words.size() > 1 && words[0] == "-m") {
    target_ = words[1];
    words.erase(words.begin() + 1);
  } else if (words.empty() || words[0] == "-m") {
    fail_command("morvane.sorvik_main: expected SCRIPT or -m MODULE after the interpreter");
  } else if (words[0].starts_with("-m")) {
    target_ = std::exchange(words[0], "-m").substr(2);
  } else if (words[0].starts_with('-')) {
    fail_command(
        "morvane.sorvik_main: expected SCRIPT or -m MODULE, not {!r}; in the automatic mode, set "
        "interpreter options through variables such as PYTHONUNBUFFERED",
        words[0]);
  } else {
    locate_script(words[0]);
  }
  sys().attr("argv") = words;
}

void Program::locate_script(const std::string& path) {
  const nb::object paths = import("os.path");
  target_ = as<std::string>(paths.attr("join")(import("os").attr("getcwd")(), path));
  if (import("pkgutil").attr("get_importer")(target_).is_none()) {
    kind_ = Kind::kScript;
    source_ = read_script(target_);
    set_first_search_path(paths.attr("dirname")(paths.attr("realpath")(target_)), false);
  } else {
    kind_ = Kind::kFolderOrArchive;
    set_first_search_path(to_python(target_), true);
  }
}

void Program::execute(nb::handle main_module) const {
  if (kind_ != Kind::kScript) {
    // The interpreter's own entry point. `run_module` would put the old `__main__` back afterwards.
    const bool is_module = kind_ == Kind::kModule;
    import("runpy").attr("_run_module_as_main")(is_module ? target_ : "__main__", is_module);
    return;
  }
  main_module.attr("__file__") = target_;
  main_module.attr("__cached__") = nb::none();
  main_module.attr("__loader__") =
      import("importlib.machinery").attr("SourceFileLoader")("__main__", target_);
  const nb::object code = builtin("compile")(source_, target_, "exec", "dont_inherit"_a = true);
  builtin("exec")(code, main_module.attr("__dict__"));
}

void Program::run() const {
  try_except([&] { execute(new_main_module()); }, PyExc_BaseException,
             [](nb::handle error) {
               if (!is_instance(error, PyExc_SystemExit)) {
                 report_with_present_traceback(nb::borrow(error));
               }
               throw;
             });
}

}  // namespace morvane::automatic
