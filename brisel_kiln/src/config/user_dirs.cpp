/*
 * Works out per-user paths from environment variables, falling back to the home directory and then
 * to fixed names below it. The four directory functions go through one helper that appends
 * "brisel", and the configuration path builds on one of them.
 */
#include "brisel_kiln/src/config/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <vector>

#include "brisel_core/src/common/text.h"

namespace brisel::kiln::config {

namespace user_dirs_detail {

// The variable's value when it is set and valid UTF-8 (empty included).
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, and 16384 bytes are used then. An entry that
  // does not fit makes the lookup fail, which gives an empty string.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  // pw_dir points into the local buffer, so the text is copied out before the buffer goes.
  return found->pw_dir ? std::string(found->pw_dir) : std::string();
}

// A variable that is set but empty still counts: join_path("", "brisel") gives the relative path
// "brisel". Without the variable, a home of "/home/u" and {".local", "share"} give
// "/home/u/.local/share/brisel".
std::string xdg_dir(const char* variable, std::initializer_list<const char*> fallback) {
  if (auto value = utf8_env(variable)) return join_path(std::move(*value), "brisel");
  std::string path = home_dir();
  for (const char* component : fallback) path = join_path(std::move(path), component);
  return join_path(std::move(path), "brisel");
}

}  // namespace user_dirs_detail

std::string join_path(std::string dir, const std::string& component) {
  if (dir.empty()) return component;
  if (dir.back() != '/') dir.push_back('/');
  dir += component;
  return dir;
}

std::string home_dir() {
  using namespace user_dirs_detail;
  if (auto home = utf8_env("HOME")) return *home;
  // Reached with HOME set only when its bytes are not valid UTF-8; they are then returned
  // unchanged.
  if (const char* raw = std::getenv("HOME"); raw && *raw) return raw;
  std::string entry = passwd_home();
  if (!entry.empty()) return entry;
  return ".";
}

std::string user_data_dir() {
  using namespace user_dirs_detail; return xdg_dir("XDG_DATA_HOME", {".local", "share"}); }
std::string user_cache_dir() {
  using namespace user_dirs_detail; return xdg_dir("XDG_CACHE_HOME", {".cache"}); }
std::string user_state_dir() {
  using namespace user_dirs_detail; return xdg_dir("XDG_STATE_HOME", {".local", "state"}); }
std::string user_config_dir() {
  using namespace user_dirs_detail; return xdg_dir("XDG_CONFIG_HOME", {".config"}); }

std::string config_file_path() {
  using namespace user_dirs_detail;
  if (auto path = utf8_env("BRISEL_CONFIG")) return *path;
  return join_path(user_config_dir(), "brisel.toml");
}

}  // namespace brisel::kiln::config
