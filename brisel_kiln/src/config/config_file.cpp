/*
 * Reads the configuration file whole and replaces it through a temporary file, using plain system
 * calls. A replacement first follows symbolic links to the real target, then writes, flushes and
 * closes the temporary file beside it, and renames it into place last. Failures travel as
 * FileError values built from errno, so they have to be captured before any cleanup call. Missing
 * directories are not created by the replacement, so make_private_dirs has to run before it.
 */
#include "brisel_kiln/src/config/config_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace brisel::kiln::config {

namespace config_file_detail {

FileError last_error() {
  // Copied first, because strerror may itself change errno.
  const int err = errno;
  return FileError{err, std::strerror(err)};
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a write to `path` lands in: symbolic links followed to their
// final target (which may not exist yet). A loop of links gives ELOOP.
Result<std::string, FileError> resolve_links(std::string path) {
  // A chain of 39 links still resolves; after following 40 the loop gives up, which also ends
  // cycles.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // The last link may point at nothing yet; its target is then the file to create.
      if (errno == ENOENT) return path;
      return unexpected(last_error());
    }
    if (!S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return unexpected(last_error());
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of it.
    if (static_cast<std::size_t>(n) >= sizeof target) return unexpected(FileError{ENAMETOOLONG, std::strerror(ENAMETOOLONG)});
    std::string next(target, static_cast<std::size_t>(n));
    // A relative target counts from the link's own directory: /home/u/brisel.toml pointing to
    // dots/b.toml gives /home/u/dots/b.toml.
    if (!next.empty() && next.front() != '/') {
      const std::string dir = parent_of(path);
      if (!dir.empty()) next = (dir == "/" ? "/" : dir + "/") + next;
    }
    path = std::move(next);
  }
  return unexpected(FileError{ELOOP, std::strerror(ELOOP)});
}

// Need only differ between attempts, since O_EXCL detects a name already taken. When getrandom
// cannot deliver at once, the process id, a counter and a stack address are mixed instead.
std::uint64_t random_word() {
  std::uint64_t word = 0;
  if (::getrandom(&word, sizeof word, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof word)) {
    static std::atomic<std::uint64_t> counter{0};
    word = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter ^ reinterpret_cast<std::uintptr_t>(&word);
  }
  return word;
}

Result<void, FileError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may accept only part of the text; the loop goes on with the rest, and repeats a call
    // interrupted by a signal.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace config_file_detail

Result<std::optional<std::string>, FileError> read_file_if_exists(const std::string& path) {
  using namespace config_file_detail;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return unexpected(last_error());
  }
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Captured before close, which could overwrite errno.
      FileError e = last_error();
      ::close(fd);
      return unexpected(std::move(e));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void make_private_dirs(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  const std::string up = parent_of(dir);
  // Ancestors come first: with only /a present, /a/b/c makes /a/b and then /a/b/c. The parent of
  // "/" is "/" itself, so the comparison ends the recursion there.
  if (!up.empty() && up != dir) make_private_dirs(up);
  ::mkdir(dir.c_str(), 0700);
}

Result<void, FileError> replace_file(const std::string& path, std::string_view text) {
  using namespace config_file_detail;
  BRISEL_TRY(target, resolve_links(path));
  struct stat st;
  std::optional<mode_t> kept_mode;
  if (::stat(target.c_str(), &st) == 0) kept_mode = st.st_mode & 07777;

  const std::string dir = parent_of(target);
  // The temporary file shares the target's directory because rename cannot cross file systems.
  const std::string prefix = (dir.empty() ? std::string() : (dir == "/" ? "/" : dir + "/")) + "." + base_name(target);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = fmt::format("{}.{}.{:016x}.tmp", prefix, ::getpid(), random_word());
    // A new file gets the usual mode through the umask; an existing one
    // gets its own bits back below.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kept_mode ? 0600 : 0666);
    // Only a name collision is worth another try with a new random word; other errors would
    // repeat.
    if (fd < 0 && errno != EEXIST) return unexpected(last_error());
  }
  if (fd < 0) return unexpected(FileError{EEXIST, std::strerror(EEXIST)});

  // Takes a finished FileError, so the close and unlink here cannot disturb the errno being
  // reported.
  auto fail = [&](FileError e) -> Result<void, FileError> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(std::move(e));
  };
  if (auto w = write_all(fd, text); !w) return fail(std::move(w).error());
  // Done before the rename, so the file never appears under its real name with the temporary 0600
  // bits.
  if (kept_mode && ::fchmod(fd, *kept_mode) != 0) return fail(last_error());
  if (::fsync(fd) != 0) return fail(last_error());
  // fd is cleared before closing so that fail does not close the same descriptor a second time.
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  // The rename itself reaches the disk with the directory.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the new file is in place, so a directory that cannot be opened or flushed is not
  // reported as a failure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace brisel::kiln::config
