/*
 * Looks up setting names in the two key tables and turns optimization option texts into settings.
 * parse_optimize_item recognises the option by its lower-cased start, reads the value after the
 * first colon, and returns an index into kConfigKeys with a bool or an integer. Failures come back
 * as message texts that quote the value as the user typed it. The parsers keep no state.
 */
#include "brisel_kiln/src/config/config_keys.h"

#include <charconv>

#include <fmt/format.h>

namespace brisel::kiln::config {

namespace config_keys_detail {

// An exact, case-sensitive scan. The index is valid only for the table that was searched.
template <std::size_t N>
std::optional<std::size_t> find_key(const std::array<KeyInfo, N>& keys, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i].name == text) return i;
  }
  return std::nullopt;
}

// Lower-cases ASCII letters only. The texts lowered here are only compared
// with ASCII words, and the one non-ASCII letter whose lower case is ASCII
// (the Kelvin sign, lowered to "k") meets no "k" in any of them, so the
// outcome is the one the full Unicode mapping gives.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The name must be present in kConfigKeys: the lookup result is dereferenced unchecked, so
// renaming a key there means changing the callers here too.
std::size_t config_index(std::string_view name) { return *lookup_config_key(name); }

// A bare option switches it on: "jit" gives true, "jit:OFF" gives false. "jit:" has an empty value
// and is an error. `name` serves only the message.
Result<bool, std::string> parse_bool_option(std::string_view item, std::string_view name) {
  const std::size_t colon = item.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view value = item.substr(colon + 1);
  if (auto b = parse_bool_text(ascii_lower(value))) return *b;
  return unexpected(
      fmt::format("Invalid value '{}' for '{}': expected on/off/true/false/1/0/yes/no", value, name));
}

}  // namespace config_keys_detail

std::optional<std::size_t> lookup_config_key(std::string_view text) {
  using namespace config_keys_detail; return find_key(kConfigKeys, text); }
std::optional<std::size_t> lookup_format_key(std::string_view text) {
  using namespace config_keys_detail; return find_key(kFormatKeys, text); }

// Knows lower-case words only, so "ON" gives nullopt unless the caller lowers it first.
std::optional<bool> parse_bool_text(std::string_view text) {
  if (text == "1" || text == "on" || text == "yes" || text == "true") return true;
  if (text == "0" || text == "no" || text == "off" || text == "false") return false;
  return std::nullopt;
}

// The whole text must be one number: "+5" gives 5, while "", "-", "+-5", " 5" and "5x" give
// nullopt, as does a value beyond 64 bits.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // from_chars does not accept a leading plus, so it is dropped for good; a minus is skipped only
  // for the digit check.
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads the minus itself, so the most negative value fits.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Result<OptimizeSetting, std::string> parse_optimize_item(std::string_view item) {
  using namespace config_keys_detail;
  const std::string lower = ascii_lower(item);
  const std::string unknown =
      fmt::format("Unknown optimization option '{}'. Valid options: tco, jit, level, memory", item);
  if (lower.size() < 3) return unexpected(unknown);
  const std::string_view l = lower;
  // Found in the original text, not the lowered copy, so that values cut from it keep the user's
  // spelling.
  const std::size_t colon = item.find(':');
  if (l.starts_with("tco") || l.starts_with("jit")) {
    const std::string_view name = l.substr(0, 3);
    BRISEL_TRY(on, parse_bool_option(item, name));
    return OptimizeSetting{config_index(name), on};
  }
  if (l.starts_with("memory")) {
    if (colon == std::string_view::npos) return unexpected(std::string("Option 'memory' requires a value: memory:<MB>"));
    const std::string_view value = item.substr(colon + 1);
    auto mb = parse_decimal_i64(value);
    if (!mb) return unexpected(fmt::format("Invalid memory value '{}': expected integer (MB)", value));
    // "memory:512" becomes memory_limit with 512; the number is passed on in megabytes without
    // conversion.
    return OptimizeSetting{config_index("memory_limit"), *mb};
  }
  if (l.starts_with("level")) {
    if (colon == std::string_view::npos) {
      return unexpected(std::string("Option 'level' requires a value: level:<0-3|none|low|medium|high>"));
    }
    const std::string_view value = item.substr(colon + 1);
    const std::string word = ascii_lower(value);
    std::int64_t level;
    // Words are tried before numbers: "level:HIGH" gives 3 and "level:2" gives 2.
    if (word == "off" || word == "none") level = 0;
    else if (word == "low") level = 1;
    else if (word == "medium") level = 2;
    else if (word == "high") level = 3;
    else {
      auto n = parse_decimal_i64(value);
      if (!n) {
        return unexpected(
            fmt::format("Invalid optimization level '{}': expected 0-3 or none/low/medium/high", value));
      }
      // A number that parses but lies outside the range gets its own message: "level:7" reports 7,
      // whereas "level:fast" is reported as an invalid level.
      if (*n < 0 || *n > 3) return unexpected(fmt::format("Optimization level must be 0-3, got {}", *n));
      level = *n;
    }
    return OptimizeSetting{config_index("optimize"), level};
  }
  return unexpected(unknown);
}

}  // namespace brisel::kiln::config
