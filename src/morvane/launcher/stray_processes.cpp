/*
 * Walks /proc once and keeps the processes whose starting environment holds the given assignment,
 * so a process forked during the walk can be missed.
 */
#include "morvane/launcher/stray_processes.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>

namespace morvane::launcher {
namespace {

// Another user's process cannot be read, and one that has ended reads as empty.
bool has_entry(const std::filesystem::path& process, const std::string& assignment) {
  std::ifstream environment(process / "environ");
  // Entries end in NUL and are compared whole, so `A=1` does not match `A=12`.
  for (std::string entry; std::getline(environment, entry, '\0');) {
    if (entry == assignment) return true;
  }
  return false;
}

}  // namespace

std::vector<pid_t> processes_started_with(const std::string& assignment) {
  std::vector<pid_t> found;
  std::error_code no_proc;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", no_proc)) {
    const std::string name = entry.path().filename();
    pid_t pid = 0;
    // A name that is no number, such as "meminfo", leaves the pid at 0 and is skipped.
    std::from_chars(name.data(), name.data() + name.size(), pid);
    if (pid > 0 && pid != getpid() && has_entry(entry.path(), assignment)) found.push_back(pid);
  }
  return found;
}

}  // namespace morvane::launcher
