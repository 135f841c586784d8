// The configuration file on disk: reading it whole, creating its
// directory, and replacing it so that no reader ever sees it half written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"

namespace brisel::kiln::config {

// A failed system call: its errno and the system's description of it.
struct FileError {
  int error = 0;
  std::string text;
};

// The file's bytes; nullopt when it does not exist.
Result<std::optional<std::string>, FileError> read_file_if_exists(const std::string& path);

// Creates `dir` and its missing ancestors with mode 0700 (the umask may
// narrow it). Failures are left to the write that follows to report.
void make_private_dirs(const std::string& dir);

// Everything before the last "/" of `path`: "" for a bare file name, "/"
// for a file in the root.
std::string parent_of(const std::string& path);

// Replaces the file at `path` by `text`: the text goes to a new file with a
// unique name beside the real file, is flushed to disk and renamed over it.
// A symbolic link is followed and its target replaced, keeping the link;
// an existing file keeps its permission bits, a new one gets the usual ones
// (0666 less the umask). On failure the file is as it was.
Result<void, FileError> replace_file(const std::string& path, std::string_view text);

}  // namespace brisel::kiln::config
