// vantor_tools.ambrix: runs one step of a pipeline, with its output appended to log files.

#include "vantor_tools/command.h"

namespace vantor_tools {
namespace {

using namespace interop;

// The module `subprocess`, as the module has bound it.
struct Subprocess : View {
  using View::View;
  void run(nb::handle command, const nb::dict& options) const { call("run", command, **options); }
};

struct CalledProcessError : View {
  using View::View;
  int returncode() const { return get<int>("returncode"); }
};

void run_logged(nb::handle command, nb::handle log_dir, nb::handle prefix, nb::handle env,
                const nb::dict& kwargs) {
  const std::string directory = global<Os>("os").text_of_path(log_dir);
  const auto open_log = [&](const char* pattern) {
    return builtin("open")(path::join(directory, format(pattern, prefix)), "a");
  };
  with(open_log("{}.log"), [&](nb::handle out) {
    with(open_log("{}.err"), [&](nb::handle err) {
      // Unlike a `**` in the call, this refuses a keyword that repeats a fixed one.
      const nb::dict options;
      options["stdout"] = out;
      options["stderr"] = err;
      options["cwd"] = log_dir;
      options["env"] = env;
      options["check"] = true;
      for (const auto [name, value] : kwargs) {
        if (options.contains(name)) {
          raise(PyExc_TypeError, "ambrix() got multiple values for keyword argument {!r}", name);
        }
        options[name] = value;
      }
      global<Subprocess>("subprocess").run(command, options);
    });
  });
}

void ambrix(nb::handle command, nb::handle log_dir, nb::handle prefix, nb::handle env,
            const nb::dict& kwargs) {
  const nb::object child_failed = import_from("subprocess", "CalledProcessError");
  try_except(
      [&] {
        run_logged(command, log_dir, prefix, env, kwargs);
        print_line("Command '{}' successful.", command);
      },
      nb::make_tuple(child_failed, nb::handle(PyExc_OSError)),
      [&](nb::handle error) {
        int status = 1;
        if (is_instance(error, child_failed)) {
          status = CalledProcessError(error).returncode();
          logger().error("Command '{}' failed with return code {}", command, status);
        } else if (is_instance(error, PyExc_FileNotFoundError)) {
          logger().error("File not found: {}", error);
        } else {
          logger().error("Command '{}' failed to execute: {}", command, error);
        }
        exit_with(status);
      });
}

}  // namespace

INTEROP_MODULE(ambrix, m) {
  for (const char* name : {"os", "subprocess", "sys", "logging"}) m.import(name);
  configure_logging();
  m.add_logger();

  m.def("ambrix", ambrix, arg("command"), arg("log_dir"), arg("log_file_prefix"),
        arg("env") = nb::none(), var_kwargs(), returns("None"),
        doc("Runs a command and checks for errors."));
}

}  // namespace vantor_tools
