/*
 * Carries out the steps of a pipeline in one directory: it makes the directory, copies the input
 * in, runs the commands there and prints the result. prepare_driver_module() has to come first,
 * since the steps find `os`, `shutil` and `ambrix` among the running module's names. The commands
 * go through run(), which does not return after a failure. analyse() reads the simulator's log
 * from the directory, so it belongs after simulate().
 */
#include "vantor_tools/pipeline.h"

namespace vantor_tools {

using namespace interop;

void add_count_arguments(const Parser& parser) {
  // argparse rejects what is not an integer, and the parsed value is what is passed on: `007`
  // becomes 7.
  const nb::object integer = builtin("int");
  parser.add("num_job", "type"_a = integer, "help"_a = "Number of jobs");
  parser.add("num_epoch", "type"_a = integer, "help"_a = "Number of epochs");
  parser.add("num_simulation", "type"_a = integer, "help"_a = "Number of simulations");
}

void prepare_driver_module(const Module& module) {
  for (const char* name : {"argparse", "os", "shutil", "datetime", "sys", "logging"}) {
    module.import(name);
  }
  module.import_from("vantor_tools.ambrix", {"ambrix"});
  configure_logging();
}

namespace {

// `datetime.datetime`.
struct DateTimeType : View {
  using View::View;
  nb::object now() const { return call("now"); }
};

// The module `shutil`, as the driver has bound it.
struct Shutil : View {
  using View::View;
  // With the file's metadata.
  void copy(std::string_view file, std::string_view copy) const { call("copy2", file, copy); }
};

// A file opened for reading text.
struct TextFile : View {
  using View::View;
  nb::object read() const { return call("read"); }
};

}  // namespace

RunDirectory RunDirectory::create() {
  std::string directory;
  abort_on_os_error("make the log directory", [&] {
    const std::string parent = path::absolute("log");
    make_directories(parent);

    // Runs that shared a directory would have their simulations summarised together.
    const nb::object second = import_from("datetime", "timedelta")("seconds"_a = 1);
    const DateTimeType clock(import_from("datetime", "datetime"));
    for (nb::object time = clock.now();; time += second) {
      directory = path::join(parent, format("{:%y%m%d%H%M%S}", time));
      // Making the directory is itself the test for a free name, so two runs cannot both take it.
      // If the name ending in 05 exists, the next try ends in 06. Any other OSError leaves the
      // loop and ends the driver.
      if (suppress(PyExc_FileExistsError, [&] { global<Os>("os").make_directory(directory); }))
        return;
    }
  });
  return RunDirectory(directory);
}

// Only the base name is kept, and a file of that name in the directory is overwritten. A file that
// already lies there raises SameFileError, an OSError, which ends the driver.
std::string RunDirectory::copy_in(const std::string& file) const {
  std::string copy = path::join(path_, path::base_name(file));
  abort_on_os_error(format("copy {} to {}", file, path_),
                    [&] { global<Shutil>("shutil").copy(file, copy); });
  return copy;
}

void RunDirectory::run(const Command& command, const char* on_error) const {
  // Looked up at each run, so that a program may put another runner in its place.
  try_except([&] { global("ambrix")(command, path_, command.front()); }, PyExc_Exception,
             [&](nb::handle) {
               logger().exception(on_error);
               exit_with(1);
             });
}

void RunDirectory::simulate(const std::string& table, const DriverArguments& counts,
                            const char* on_error) const {
  run({"vantor_simulator", "--csvfile", table, "--njob", counts.num_job(), "--nepoch",
       counts.num_epoch(), "--nsim", counts.num_simulation()},
      on_error);
}

void RunDirectory::analyse(const char* on_error) const {
  run({"vantor_sim_result_analyzer", path::join(path_, "vantor_simulator.log")}, on_error);
}

void RunDirectory::print_summary() const {
  const std::string summary = path::join(path_, "vantor_sim_result_analyzer.log");
  try_except(
      [&] {
        // The `with` closes the file even if reading or printing fails.
        with(builtin("open")(summary, "r"),
             [](nb::handle file) { print_line("\nTolsar:\n {}", TextFile(file).read()); });
      },
      PyExc_FileNotFoundError,
      [&](nb::handle) {
        logger().warning("vantor_sim_result_analyzer.log not found at {}", summary);
      });
}

}  // namespace vantor_tools
