// Files and directories that only their user can read, replace or redirect, whatever the umask.
#pragma once

#include <functional>
#include <string>

namespace morvane::private_paths {

// Makes the job's checkpoint directory at `path` and its missing parents, each 0700, and returns
// the path with its parents' symbolic links resolved. Raises PermissionError, in one line, if
// another user could swap it: it is a symbolic link, or not the user's own, or a directory above it
// belongs to another user or lets others write without the sticky bit. Writing counts as the
// user's own through a group that no one else is in. A directory that cannot be made is an OSError
// only if `must_exist`.
std::string checkpoint_directory(const std::string& path, bool must_exist);

// Opens a file to append to, which a job's processes share, and returns the descriptor. A missing
// file is made 0600, and its missing directories 0700. Raises PermissionError, in one line, if
// another user could read, forge or redirect what is written: the file is a symbolic link, a hard
// link, not the user's own or writable by others, or a directory above it is unsafe as for
// `checkpoint_directory`. Raises OSError if it cannot be opened.
int open_to_append(const std::string& path);

// Opens a file to write, and makes it 0600. Does not follow a symbolic link. Raises OSError.
int open_private_file(const std::string& path, int flags);

// Replaces the file at `path` with a new one, 0600, that `write` fills through the descriptor that
// it is given and leaves open. A reader, even after a crash, finds the old file or the whole new
// one. Several processes may replace one file at once: each writes a draft of its own, and removes
// those that dead processes have left. Raises OSError.
void replace_file(const std::string& path, const std::function<void(int descriptor)>& write);

// Makes the files and directories directly inside `directory` 0600 and 0700, where a library has
// made them with the umask.
void make_contents_private(const std::string& directory);

}  // namespace morvane::private_paths
