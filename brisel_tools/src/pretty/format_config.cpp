/*
 * Prints a FormatConfig as text and reads one from TOML. The reader makes one pass over the lines,
 * remembering just whether it is inside a [format] table, and writes accepted values straight into
 * a config that starts from the defaults. A bad value ends the pass with an error in place of the
 * partly filled config; lines and keys it does not know are skipped silently.
 */
#include "brisel_tools/src/pretty/format_config.h"

#include <optional>

#include "brisel_core/src/common/text.h"

namespace brisel::tools::pretty {

namespace {

// Digits only, after an optional "+"; nothing on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With digit 5 the bound is 1844674407370955161, so
    // 18446744073709551615 still passes; with digit 6 it is one less and 18446744073709551616 is
    // refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::string format_config_repr(const FormatConfig& c) {
  return "FormatConfig(indent_size=" + std::to_string(c.indent_size) +
         ", line_length=" + std::to_string(c.line_length) + ", align=" + (c.align ? "True" : "False") + ")";
}

Result<FormatConfig, std::string> format_config_from_toml_section(std::string_view text) {
  FormatConfig config;
  bool in_format = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    // For a last line without a feed this is text.size() + 1, which ends the loop.
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (line.empty() || line[0] == '#') continue;
    if (line == "[format]") {
      in_format = true;
      continue;
    }
    // Other headers, [[format]] included, leave the table. A later [format] enters it again and
    // keeps the values read so far.
    if (line.front() == '[' && line.back() == ']') {
      in_format = false;
      continue;
    }
    if (!in_format) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_unicode_whitespace(line.substr(0, eq));
    const std::string_view value = trim_unicode_whitespace(line.substr(eq + 1));
    if (key == "indent_size" || key == "line_length") {
      const auto n = parse_unsigned(value);
      if (!n) return unexpected("Invalid " + std::string(key) + " value: " + std::string(value));
      (key == "indent_size" ? config.indent_size : config.line_length) = *n;
    } else if (key == "align") {
      if (value == "true") config.align = true;
      else if (value == "false") config.align = false;
      else return unexpected("Invalid align value: " + std::string(value) + ". Expected 'true' or 'false'");
    }
  }
  return config;
}

}  // namespace brisel::tools::pretty
