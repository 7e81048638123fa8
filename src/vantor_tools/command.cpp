#include "vantor_tools/command.h"

namespace vantor_tools {

using namespace interop;

void configure_logging() {
  const Logging logging = Logging::imported();
  logging.basic_config("level"_a = logging.warning_level());
}

void run_if_main(void (*entry)()) {
  if (global<std::string>("__name__") == "__main__") entry();
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  text.remove_prefix(std::min(text.find_first_not_of(kSpace), text.size()));
  text.remove_suffix(text.size() - (text.find_last_not_of(kSpace) + 1));
  return std::string(text);
}

std::string table_path_for(const std::string& history) {
  return path::without_extension(history) + ".csv";
}

}  // namespace vantor_tools
