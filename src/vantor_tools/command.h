// What the tools' commands have in common: logging, files and ways to end.
#pragma once

#include <string>

#include "interop/interop.h"

namespace vantor_tools {

// Sends warnings and errors to standard error, unless the process has set up logging already.
void configure_logging();

// Calls the module's entry function if the module is being run as the main program.
void run_if_main(void (*entry)());

// Without the spaces and line ends around it.
std::string trimmed(std::string_view text);

// Ends the command with one line, not a traceback, if the body meets bad input or a failing file.
template <class Body>
void report_failure_as(const char* command, Body&& body) {
  const nb::tuple expected =
      nb::make_tuple(nb::handle(PyExc_OSError), nb::handle(PyExc_ValueError));
  interop::try_except(body, expected, [&](nb::handle error) {
    interop::fail_command("{}: {}", command, trimmed(interop::text_of(error)));
  });
}

// `with open(path, mode) as file: body(file)`. Bytes that are not text pass through unchanged.
template <class Body>
void with_file(const std::string& path, const char* mode, Body&& body) {
  interop::with(interop::builtin("open")(path, mode, "errors"_a = "surrogateescape"), body);
}

// Where the visualizer puts the table of a job history.
std::string table_path_for(const std::string& history);

}  // namespace vantor_tools
