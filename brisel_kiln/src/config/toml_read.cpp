/*
 * Loads a file into memory as checked UTF-8 text and, separately, turns text into a TOML tree. The
 * two functions share no state, and both hand a failure back as a string.
 */
#include "brisel_kiln/src/config/toml_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "brisel_core/src/common/text.h"
#include "brisel_kiln/src/config/toml_precheck.h"

namespace brisel::kiln::config {

Result<std::string, std::string> read_utf8_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any byte was read, so the read is tried again with the text so far
      // kept.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return unexpected(std::string(std::strerror(err)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return unexpected(std::string("not valid UTF-8 text"));
  return text;
}

Result<toml::table, std::string> parse_toml(std::string_view text) {
  // Must come before the parse: the catch below handles thrown syntax errors, not the undefined
  // behaviour the pre-check keeps away.
  if (auto refused = toml_precheck(text)) return unexpected(std::move(*refused));
  // The packaged TOML library is built to report syntax errors by throwing;
  // this is the one place that turns them into a result.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return unexpected(fmt::format("{} (line {}, column {})", e.description(), at.line, at.column));
  }
}

}  // namespace brisel::kiln::config
