// The user's program, run in this interpreter as `python` itself would run it.
#pragma once

#include "interop/interop.h"

namespace morvane::automatic {

class Program {
 public:
  // Takes `SCRIPT ARGS...` or `-m MODULE ARGS...`, and sets `sys.argv` and `sys.path` to suit.
  // Ends the command if that names nothing to run.
  explicit Program(std::vector<std::string> words);

  // Runs it in a new `__main__`. If what it raises ends the interpreter, the report leaves out the
  // frames that led here.
  void run() const;

 private:
  enum class Kind : std::uint8_t { kScript, kModule, kFolderOrArchive };

  void locate_script(const std::string& script);
  void execute() const;

  Kind kind_ = Kind::kModule;
  std::string target_;  // A module's name, or an absolute path.
  nb::object source_;   // Of a script.
};

}  // namespace morvane::automatic
