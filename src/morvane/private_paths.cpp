#include "morvane/private_paths.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "interop/interop.h"

namespace morvane::private_paths {
namespace {

using namespace interop;
namespace fs = std::filesystem;

constexpr mode_t kPrivateDirectory = 0700;
constexpr mode_t kPrivateFile = 0600;

[[noreturn]] void raise_errno_for(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw nb::python_error();
}

std::optional<struct stat> status_of(const std::string& path) {
  struct stat status = {};
  if (lstat(path.c_str(), &status) == 0) return status;
  if (errno != ENOENT) raise_errno_for(path);
  return std::nullopt;
}

// The umask may take bits from any mode, so the new directory is set afresh, by a descriptor that
// is surely the one just made.
bool make_directory(const std::string& path, bool must_exist) {
  if (mkdir(path.c_str(), kPrivateDirectory) != 0) {
    if (errno == EEXIST) return true;
    if (must_exist) raise_errno_for(path);
    return false;
  }
  const int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) raise_errno_for(path);
  const ScopeExit closing([directory] { close(directory); });
  if (fchmod(directory, kPrivateDirectory) != 0) raise_errno_for(path);
  return true;
}

// None if it is missing and cannot be made.
std::optional<struct stat> status_or_made(const std::string& path, bool must_exist) {
  if (auto status = status_of(path)) return status;
  if (!make_directory(path, must_exist)) return std::nullopt;
  return status_of(path);
}

bool belongs_to_another(const struct stat& status) {
  return status.st_uid != geteuid() && status.st_uid != 0;
}

bool is_the_user(const char* name) {
  const passwd* user = getpwnam(name);
  return user != nullptr && user->pw_uid == geteuid();
}

bool is_anothers_primary_group(gid_t group) {
  bool found = false;
  setpwent();
  while (const passwd* user = getpwent()) {
    if (user->pw_gid == group && user->pw_uid != geteuid()) {
      found = true;
      break;
    }
  }
  endpwent();
  return found;
}

// Such as the group of their own that each user gets where the umask is 002. A group that the
// database does not list may have members that it cannot show.
bool has_only_the_user(gid_t group) {
  const struct group* entry = getgrgid(group);
  if (entry == nullptr) return false;
  for (char* const* member = entry->gr_mem; *member != nullptr; ++member) {
    if (!is_the_user(*member)) return false;
  }
  return !is_anothers_primary_group(group);
}

bool lets_others_write(const struct stat& status) {
  if ((status.st_mode & S_IWOTH) != 0) return true;
  return (status.st_mode & S_IWGRP) != 0 && !has_only_the_user(status.st_gid);
}

// Whoever may write to a directory can rename what is in it, unless the sticky bit leaves each
// entry to its owner.
std::optional<std::string> danger_above(const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return "is not a directory";
  if (belongs_to_another(status)) return format("belongs to user {}", status.st_uid);
  if (lets_others_write(status) && (status.st_mode & S_ISVTX) == 0) {
    return "lets others write to it without the sticky bit";
  }
  return std::nullopt;
}

std::optional<std::string> danger_in(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(status.st_mode)) return "is not a directory";
  if (status.st_uid != geteuid()) return format("belongs to user {}", status.st_uid);
  if (lets_others_write(status)) return "lets others write to it";
  return std::nullopt;
}

// A file of another user's, or one that they could write to, could be read or forged; a second
// name could be theirs, made for a file of ours.
std::optional<std::string> danger_in_file(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  if (status.st_uid != geteuid()) return format("belongs to user {}", status.st_uid);
  if (status.st_nlink > 1) return "has other hard links";
  if (lets_others_write(status)) return "lets others write to it";
  return std::nullopt;
}

// How far the directories down to one were made and found safe.
struct Walk {
  bool is_complete = true;            // Else one is missing and could not be made.
  std::optional<std::string> danger;  // The first that another user could swap, and why.
};

// From the root down, so that nothing is made where another user could swap it.
Walk walk_down_to(const fs::path& directory, bool must_exist) {
  fs::path at;
  for (const fs::path& part : directory) {
    at /= part;
    const std::optional<struct stat> status = status_or_made(at, must_exist);
    if (!status) return {.is_complete = false, .danger = std::nullopt};
    if (const auto danger = danger_above(*status)) {
      return {.is_complete = true, .danger = format("{} {}", at.string(), *danger)};
    }
  }
  return {};
}

// The path with its parent's symbolic links resolved, so that each directory on the way is checked.
std::string with_real_parent(const std::string& path) {
  const fs::path requested = fs::absolute(path);
  return fs::path(path::real(requested.parent_path().string())) / requested.filename();
}

// The umask may have taken bits from the mode that the file was made with, even the user's own.
int made_private(int file, const std::string& path) {
  if (fchmod(file, kPrivateFile) != 0) {
    close(file);
    raise_errno_for(path);
  }
  return file;
}

int open_existing_to_append(const std::string& path) {
  // A pipe planted there must not hold the job up; one that opens is refused as no regular file.
  return open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Not every file system can do this, and the rename has been made either way.
void sync_directory_of(const std::string& path) {
  const int directory =
      open(fs::absolute(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  fsync(directory);
  close(directory);
}

std::string draft_prefix(const fs::path& target) { return target.filename().string() + "."; }
constexpr std::string_view kDraftSuffix = ".tmp";

// A replacement that was killed midway leaves its draft. One of a process that still runs may be a
// replacement in progress.
void remove_abandoned_drafts(const std::string& path) {
  const fs::path target = fs::absolute(path);
  const std::string prefix = draft_prefix(target);
  std::error_code unreadable;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(target.parent_path(), unreadable)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(prefix) || !name.ends_with(kDraftSuffix)) continue;
    const std::string_view number(name.data() + prefix.size(),
                                  name.size() - prefix.size() - kDraftSuffix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), pid);
    if (error != std::errc() || end != number.data() + number.size() || pid <= 0) continue;
    if (pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) {
      fs::remove(entry.path(), unreadable);
    }
  }
}

[[noreturn]] void refuse(const std::string& directory, const std::string& danger) {
  raise(PyExc_PermissionError, "Unsafe checkpoint directory {}: {}", directory, danger);
}

}  // namespace

std::string checkpoint_directory(const std::string& path, bool must_exist) {
  const std::string directory = with_real_parent(path);
  const Walk walk = walk_down_to(fs::path(directory).parent_path(), must_exist);
  if (walk.danger) refuse(directory, *walk.danger);
  if (!walk.is_complete) return directory;

  const std::optional<struct stat> status = status_or_made(directory, must_exist);
  if (!status) return directory;
  if (const auto danger = danger_in(*status))
    refuse(directory, format("{} {}", directory, *danger));
  if ((status->st_mode & ~S_IFMT & ~kPrivateDirectory) != 0) {
    if (chmod(directory.c_str(), kPrivateDirectory) != 0) raise_errno_for(directory);
  }
  return directory;
}

int open_to_append(const std::string& path) {
  const std::string file = with_real_parent(path);
  const Walk walk = walk_down_to(fs::path(file).parent_path(), true);
  if (walk.danger) raise(PyExc_PermissionError, "{}", *walk.danger);

  int descriptor = open_existing_to_append(file);
  if (descriptor < 0 && errno == ENOENT) {
    descriptor = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kPrivateFile);
    if (descriptor >= 0) return made_private(descriptor, file);
    // Another process made it meanwhile, and it is checked as any that exists.
    if (errno == EEXIST) descriptor = open_existing_to_append(file);
  }
  if (descriptor < 0 && errno == ELOOP) raise(PyExc_PermissionError, "{} is a symbolic link", file);
  if (descriptor < 0) raise_errno_for(file);

  struct stat status = {};
  if (fstat(descriptor, &status) != 0) {
    close(descriptor);
    raise_errno_for(file);
  }
  if (const auto danger = danger_in_file(status)) {
    close(descriptor);
    raise(PyExc_PermissionError, "{} {}", file, *danger);
  }
  return descriptor;
}

int open_private_file(const std::string& path, int flags) {
  const int file =
      open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, kPrivateFile);
  if (file < 0) raise_errno_for(path);
  return made_private(file, path);
}

void replace_file(const std::string& path, const std::function<void(int descriptor)>& write) {
  remove_abandoned_drafts(path);
  const std::string draft = format("{}.{}{}", path, getpid(), kDraftSuffix);
  try {
    const int file = open_private_file(draft, O_TRUNC);
    const ScopeExit closing([file] { close(file); });
    write(file);
    if (fsync(file) != 0) raise_errno_for(draft);
    if (std::rename(draft.c_str(), path.c_str()) != 0) {
      const int error = errno;
      const nb::str source(draft.c_str(), draft.size());
      const nb::str target(path.c_str(), path.size());
      errno = error;
      PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, source.ptr(), target.ptr());
      throw nb::python_error();
    }
  } catch (...) {
    unlink(draft.c_str());
    throw;
  }
  sync_directory_of(path);
}

void make_contents_private(const std::string& directory) {
  std::error_code gone;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, gone)) {
    const fs::file_type type = entry.symlink_status(gone).type();
    if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
    const mode_t mode = type == fs::file_type::regular ? kPrivateFile : kPrivateDirectory;
    // One that a concurrent save has removed meanwhile needs nothing.
    chmod(entry.path().c_str(), mode);
  }
}

}  // namespace morvane::private_paths
