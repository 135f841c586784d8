/*
 * Reads and writes whole cache files by name inside one directory, and hashes byte strings.
 * Reading tests the directory, opens the file and checks its size before loading it; writing
 * ensures the directory first, then fills a temporary file and renames it. Failures come back as
 * an empty optional or false, never as an error text.
 */
#include "brisel_core/src/jit/cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>
#include <xxhash.h>

#include "brisel_core/src/common/private_dir.h"

namespace brisel::jit {

namespace {

// Larger files are no cache file of ours.
constexpr off_t kMaxCacheFile = off_t{64} << 20;

}  // namespace

std::string cache_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool cache_dir_trusted(const std::string& dir) {
  // The cache directory itself may not be a link: what it holds is run.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && owned_private(st);
}

bool ensure_cache_dir(const std::string& dir) { return ensure_private_dir(dir) && cache_dir_trusted(dir); }

std::optional<std::vector<std::uint8_t>> read_cache_file(const std::string& dir, const std::string& name) {
  if (!cache_dir_trusted(dir)) return std::nullopt;
  const std::string path = cache_path(dir, name);
  const int fd = open_private_file(path);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  struct stat st{};
  // The limit is inclusive: 64 << 20 = 67108864 bytes still pass. An empty file skips the loop and
  // yields an engaged, empty vector.
  if (::fstat(fd, &st) == 0 && st.st_size <= kMaxCacheFile) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    bool ok = true;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file before the size fstat gave means the file shrank, so the partial bytes are
      // dropped.
      if (n <= 0) {
        ok = false;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (ok) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

bool write_cache_file(const std::string& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
  if (!ensure_cache_dir(dir)) return false;
  static std::atomic<std::uint64_t> counter{0};
  // The process id separates processes and the counter separates calls within one, so concurrent
  // writers of the same name use different temporary files. It lies in `dir` because rename cannot
  // cross file systems.
  const std::string tmp =
      cache_path(dir, fmt::format("tmp.{}.{}.{}", static_cast<long>(::getpid()), counter.fetch_add(1), name));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error, so its result must be known before the rename
  // publishes the file.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), cache_path(dir, name).c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

void remove_cache_file(const std::string& dir, const std::string& name) {
  ::unlink(cache_path(dir, name).c_str());
}

std::vector<std::uint8_t> content_hash(std::span<const std::uint8_t> bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  std::vector<std::uint8_t> out(16);
  // Shifts run from 56 (i = 0) down to 0 (i = 7), giving the same byte order on every host.
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h.high64 >> (56 - 8 * i));
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(h.low64 >> (56 - 8 * i));
  }
  return out;
}

}  // namespace brisel::jit
