/*
 * Decides whether the log is on, stores each report as a file of its own and deletes the oldest
 * ones. log_weird_error drives the rest: it stamps the report, asks the switch, creates the
 * directory, writes and renames the file, then prunes, and it returns silently at the first step
 * that fails. Nothing is remembered between calls, so the directory listing itself is the record
 * of which reports exist. Pruning relies on names that start with the timestamp, which makes name
 * order the order of age.
 */
#include "brisel_kiln/src/weird_log/weird_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/common/version.h"
#include "brisel_kiln/src/config/config_keys.h"
#include "brisel_kiln/src/config/toml_read.h"
#include "brisel_kiln/src/config/user_dirs.h"

namespace brisel::kiln::weird_log {

namespace weird_log_detail {

// The system this build runs on, as the report's "platform" names it.
constexpr const char kPlatform[] = "linux-x86_64";

// A signed 64-bit count of nanoseconds since 1970 lasts until the year 2262.
std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Creates `dir` and its missing parents with mode 0700 (reports hold
// tracebacks and source text); an existing directory is fine.
bool make_directories(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // The search starts at the next-to-last character so that a trailing slash is not taken for the
  // separator: "/a/b/" has the parent "/a". A slash at position 0 ends the recursion at the root.
  const std::size_t slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0 && !make_directories(dir.substr(0, slash))) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Another process may have created the entry between stat and mkdir, which is fine as long as it
  // is a directory.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string random_suffix() {
  unsigned char bytes[3];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  std::size_t got = 0;
  if (fd >= 0) {
    while (got < sizeof bytes) {
      const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  if (got == sizeof bytes) return suffix_of_bytes(bytes);
  // Without three random bytes the suffix comes from the clock's sub-second part. The file name's
  // stamp is only exact to the second, so the suffix is what separates reports of the same second.
  const std::int64_t ns = now_nanos();
  return suffix_of_nanos(ns < 0 ? 0 : static_cast<std::uint32_t>(ns % 1'000'000'000));
}

// Writes `text` to `path` (created or truncated) and syncs it to storage.
bool write_synced(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    // write may accept only part of the text, so the loop resumes at `done`; an interrupted call
    // is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  while (ok && ::fsync(fd) != 0) {
    if (errno != EINTR) ok = false;
  }
  ::close(fd);
  return ok;
}

std::string lowercase_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace weird_log_detail

bool weird_log_enabled() {
  // A variable that is set decides alone, and an unrecognised word means off. Only a value that is
  // not valid UTF-8 is ignored in favour of the configuration file.
  if (const char* env = std::getenv("BRISEL_WEIRD_LOG"); env && is_valid_utf8(env)) {
    // Only ASCII letters can lower-case into one of the boolean words, so
    // ASCII lower-casing decides exactly as full Unicode lower-casing would.
    return config::parse_bool_text(weird_log_detail::lowercase_ascii(env)).value_or(false);
  }
  auto text = config::read_utf8_file(config::config_file_path());
  if (!text) return true;
  auto table = config::parse_toml(*text);
  if (!table) return true;
  const toml::table* diagnostics = table->get_as<toml::table>("diagnostics");
  if (!diagnostics) return true;
  // get_as finds only a real boolean, so a quoted "false" in the file leaves the log on.
  if (const auto* flag = diagnostics->get_as<bool>("log_weird_errors")) return flag->get();
  return true;
}

bool is_weird_report_file(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0) return false;
  // Temporary files also end in "json" but start with ".tmp_", so they are neither counted nor
  // pruned.
  return name.starts_with("weird_");
}

void prune_weird_reports(const std::string& directory) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return;
  std::vector<std::string> names;
  // The names are gathered before anything is removed, so deletions cannot disturb the directory
  // walk.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    if (is_weird_report_file(path)) names.push_back(it->path().filename().string());
  }
  if (names.size() <= kMaxWeirdReports) return;
  std::sort(names.begin(), names.end());
  // With 53 names, i takes the values 0, 1 and 2, which removes the three smallest. A failed
  // removal does not stop the others.
  for (std::size_t i = 0; i + kMaxWeirdReports < names.size(); ++i) {
    std::filesystem::remove(std::filesystem::path(directory) / names[i], ec);
  }
}

void log_weird_error(WeirdReport report) {
  report.timestamp = timestamp_text(weird_log_detail::now_nanos());
  report.version = 1;
  report.brisel_version = kVersion;
  report.platform = weird_log_detail::kPlatform;
  if (!weird_log_enabled()) return;
  const std::string dir = config::join_path(config::user_state_dir(), "weird");
  if (!weird_log_detail::make_directories(dir)) return;
  const std::string name = report_file_name(report.timestamp, weird_log_detail::random_suffix());
  const std::string text = report_json(report);
  const std::string final_path = config::join_path(dir, name);
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // a reader finds either no report or a complete one under the final name.
  const std::string temp_path = config::join_path(dir, ".tmp_" + name);
  if (!weird_log_detail::write_synced(temp_path, text)) return;
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return;
  prune_weird_reports(dir);
}

}  // namespace brisel::kiln::weird_log
