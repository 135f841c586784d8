// Directories and files that only this user may change. Caches and state
// hold what later runs read back (pickles, machine code, history), so a
// directory that another user owns or can write to is never used, and a
// file is read only when it is a regular file (not a link, not a FIFO that
// would block the reader) that this user owns and no one else can write.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace brisel {

// Owned by this user and not writable by group or others.
bool owned_private(const struct stat& st);

// A directory (links followed for the directory itself, as a configured
// path may be one) that is owned_private.
bool private_dir_trusted(const std::string& dir);

// Creates `dir` and its missing parents with mode 0700; true when it then
// is a trusted private directory.
bool ensure_private_dir(const std::string& dir);

// Opens `path` for reading without following a final link and without
// blocking on a FIFO or device; the descriptor, or -1 with errno set. A
// file that is not a regular owned_private file is closed again and gives
// -1 with errno EPERM.
int open_private_file(const std::string& path);

// Why another user could put a file of theirs under `path`'s name: its
// directory is owned by another user or writable by group or others; or
// nothing. A sticky directory (such as /tmp) lets only a file's owner
// rename or remove it, so there a file of this user's own (`file`, its
// status) is safe. The text is "the directory {} is writable by others".
std::optional<std::string> unsafe_parent_directory(const std::string& path, const struct stat& file);

}  // namespace brisel
