#include "morvane/automatic/program.h"

#include "interop/interpreter_private.h"

namespace morvane::automatic {
namespace {

using namespace interop;

// `python -m` has put the working directory first, unless it was told to add nothing.
void set_first_search_path(const std::string& entry, bool even_if_safe) {
  const Sys sys = Sys::imported();
  const List<std::string> search_path = sys.search_path();
  if (!sys.flags().is_safe_path()) {
    search_path.put(0, entry);
  } else if (even_if_safe) {
    search_path.insert(0, entry);
  }
}

// A fresh `__main__`, with the names that the interpreter gives its own.
struct MainModule : View {
  MainModule() : View(import_from("types", "ModuleType")("__main__")) {
    set("__builtins__", import("builtins"));
    set("__annotations__", nb::dict());
  }

  void run_script(const std::string& path, nb::handle source) const {
    set("__file__", path);
    set("__cached__", nb::none());
    set("__loader__", import_from("importlib.machinery", "SourceFileLoader")("__main__", path));
    const nb::object code = builtin("compile")(source, path, "exec", "dont_inherit"_a = true);
    builtin("exec")(code, get("__dict__"));
  }
};

// A `pathlib.Path`.
struct FilePath : View {
  explicit FilePath(const std::string& path) : View(import_from("pathlib", "Path")(path)) {}

  nb::object read_bytes() const { return call("read_bytes"); }
};

nb::object read_script(const std::string& path) {
  return try_except([&] { return FilePath(path).read_bytes(); }, PyExc_OSError,
                    [&](nb::handle error) -> nb::object {
                      builtin("print")(format("morvane.sorvik_main: can't open file {!r}: {}", path,
                                              RaisedError(error).reason()),
                                       "file"_a = Sys::imported().error_stream());
                      exit_with(2);
                    });
}

void report(nb::handle excepthook, nb::handle program_error, nb::handle program_traceback,
            nb::handle type, nb::handle error, nb::handle traceback) {
  Sys::imported().set_excepthook(excepthook);
  if (error.is(program_error)) {
    RaisedError(error).set_traceback(program_traceback);
    traceback = program_traceback;
  }
  excepthook(type, error, traceback);
}

// The exception still travels up to the interpreter, which alone can end as it does on each kind.
void report_with_present_traceback(const nb::object& error) {
  const Sys sys = Sys::imported();
  sys.set_excepthook(function("excepthook", report, capture(sys.excepthook()), capture(error),
                              capture(RaisedError(error).traceback()), arg("type"), arg("value"),
                              arg("traceback")));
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
  Sys::imported().set_arguments(words);
}

void Program::locate_script(const std::string& script) {
  target_ = path::join(Os::imported().working_directory(), script);
  if (import_from("pkgutil", "get_importer")(target_).is_none()) {
    kind_ = Kind::kScript;
    source_ = read_script(target_);
    set_first_search_path(path::directory_name(path::real(target_)), /*even_if_safe=*/false);
  } else {
    kind_ = Kind::kFolderOrArchive;
    set_first_search_path(target_, /*even_if_safe=*/true);
  }
}

void Program::execute() const {
  const MainModule main_module;
  Sys::imported().set_main_module(main_module);
  if (kind_ == Kind::kScript) return main_module.run_script(target_, source_);

  // The interpreter's own entry point. `run_module` would put the old `__main__` back afterwards.
  const bool is_module = kind_ == Kind::kModule;
  import_from("runpy", interpreter_private::listed("runpy", "_run_module_as_main"))(
      is_module ? target_ : "__main__", is_module);
}

void Program::run() const {
  try_except([&] { execute(); }, PyExc_BaseException,
             [](nb::handle error) {
               if (!is_instance(error, PyExc_SystemExit)) {
                 report_with_present_traceback(nb::borrow(error));
               }
               throw;
             });
}

}  // namespace morvane::automatic
