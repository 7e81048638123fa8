// The steps that the three pipeline drivers share. They use the driver's own `ambrix` and `logger`.
#pragma once

#include <string>
#include <vector>

#include "vantor_tools/command.h"

namespace vantor_tools {

using Command = std::vector<std::string>;

// A driver's parsed command line. The counts are only passed on, so they stay decimal text.
struct DriverArguments : interop::View {
  using View::View;

  std::string num_job() const { return interop::text_of(get("num_job")); }
  std::string num_epoch() const { return interop::text_of(get("num_epoch")); }
  std::string num_simulation() const { return interop::text_of(get("num_simulation")); }
};

void add_count_arguments(const interop::Parser& parser);

// Imports what a driver needs and sets up logging.
void prepare_driver_module(const interop::Module& module);

// Logs an error and ends the driver with status 1.
template <class... Args>
[[noreturn]] void abort_driver(const char* pattern, const Args&... args) {
  interop::logger().error(pattern, args...);
  interop::exit_with(1);
}

// Ends the driver with one line if the body fails on a file. `action` reads on from "Cannot".
template <class Body>
void abort_on_os_error(const std::string& action, Body&& body) {
  interop::try_except(body, PyExc_OSError,
                      [&](nb::handle error) { abort_driver("Cannot {}: {}", action, error); });
}

// Opens a file for reading and closes it again. A missing one is left to `on_missing(error)`.
template <class OnMissing>
void check_readable(const std::string& file, OnMissing&& on_missing) {
  abort_on_os_error("read " + file, [&] {
    interop::try_except([&] { with_file(file, "r", [] {}); }, PyExc_FileNotFoundError, on_missing);
  });
}

// The directory in which a pipeline's steps run and leave their output.
class RunDirectory {
 public:
  // Makes ./log/<date and time>. No two runs get the same one.
  static RunDirectory create();

  // Steps run inside the directory, so a relative path would lead them astray.
  explicit RunDirectory(const std::string& path) : path_(interop::path::absolute(path)) {}

  const std::string& path() const { return path_; }

  // Copies a file here with its metadata, and returns the copy's path.
  std::string copy_in(const std::string& file) const;

  // Each of these returns only if its step succeeded. `ambrix` ends the driver when the child
  // fails; `on_error` is logged for any other error.
  void run(const Command& command, const char* on_error) const;
  void simulate(const std::string& table, const DriverArguments& counts,
                const char* on_error) const;
  void analyse(const char* on_error) const;

  // Prints what the analyser wrote. A missing file is a warning; other errors reach the caller.
  void print_summary() const;

 private:
  std::string path_;
};

}  // namespace vantor_tools
