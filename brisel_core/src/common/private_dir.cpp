/*
 * Decides from stat data whether directories and files belong to this process's effective user
 * alone. One ownership and mode test serves both the directory checks and the opening of files,
 * while the parent-directory check applies looser rules of its own.
 */
#include "brisel_core/src/common/private_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brisel {

bool owned_private(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool private_dir_trusted(const std::string& dir) {
  struct stat st{};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && owned_private(st);
}

namespace {

bool make_dirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::size_t cut = dir.find_last_of('/');
  // Parents come first: "a/b/c" recurses to "a/b", then "a". A cut at 0 means the parent is the
  // root, which needs no creating.
  if (cut != std::string::npos && cut > 0 && !make_dirs(dir.substr(0, cut))) return false;
  // EEXIST counts as success because another process may have made the directory since the stat;
  // ensure_private_dir then checks what is there.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

bool ensure_private_dir(const std::string& dir) {
  if (dir.empty() || !make_dirs(dir)) return false;
  return private_dir_trusted(dir);
}

int open_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  // The descriptor is examined, not the path, so the answer concerns the very file that will be
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !owned_private(st)) {
    ::close(fd);
    // Set after close, which may itself change errno.
    errno = EPERM;
    return -1;
  }
  // Reads of a regular file never block; clear the flag all the same so
  // that the reader's loop sees plain reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> unsafe_parent_directory(const std::string& path, const struct stat& file) {
  const std::size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat ds{};
  if (::stat(dir.c_str(), &ds) != 0) return "the directory " + dir + " cannot be examined";
  const bool others_write = (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Root is accepted as an owner besides this user.
  const bool foreign = ds.st_uid != ::geteuid() && ds.st_uid != 0;
  if (!others_write && !foreign) return std::nullopt;
  if (!foreign && (ds.st_mode & S_ISVTX) && file.st_uid == ::geteuid()) return std::nullopt;
  return "the directory " + dir + " is writable by others";
}

}  // namespace brisel
