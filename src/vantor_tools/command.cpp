#include "vantor_tools/command.h"

namespace vantor_tools {

using namespace interop;

Parser Parser::described_as(const char* description) {
  return Parser(import_from("argparse", "ArgumentParser")("description"_a = description));
}

void configure_logging() {
  import_from("logging", "basicConfig")("level"_a = import_from("logging", "WARNING"));
}

void run_if_main(nb::handle entry) {
  if (global<std::string>("__name__") == "__main__") entry();
}

void exit_with(int status) { raise(nb::handle(PyExc_SystemExit)(status)); }

namespace path {

std::string join(const std::string& directory, const std::string& name) {
  return as<std::string>(import_from("os.path", "join")(directory, name));
}

std::string absolute(const std::string& path) {
  return as<std::string>(import_from("os.path", "abspath")(path));
}

std::string base_name(const std::string& path) {
  return as<std::string>(import_from("os.path", "basename")(path));
}

bool exists(const std::string& path) { return truth(import_from("os.path", "exists")(path)); }

}  // namespace path

std::string table_path_for(const std::string& history) {
  return List<std::string>(import_from("os.path", "splitext")(history)).front() + ".csv";
}

}  // namespace vantor_tools
