// The configuration's vocabulary: the twelve configuration keys and the
// three format keys with their defaults and the file section each one is
// written to, and the small parsers every layer shares (boolean words and
// the items of -o / BRISEL_OPTIMIZE). Nothing here touches Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brisel_core/src/common/result.h"

namespace brisel::kiln::config {

// A default or an option's value: bool, 64-bit integer or text.
using KeyValue = std::variant<bool, std::int64_t, std::string_view>;

struct KeyInfo {
  std::string_view name;
  KeyValue default_value;
  // The table of the configuration file that the settings editor writes
  // the key into.
  std::string_view section;
};

// The configuration keys, in the order valid_config_keys() lists them.
inline constexpr std::array<KeyInfo, 12> kConfigKeys = {{
    {"no_color", false, "repl"},
    {"jit", false, "optimize"},
    {"tco", true, "optimize"},
    {"optimize", std::int64_t{3}, "optimize"},
    {"executor", std::string_view("vm"), "optimize"},
    {"cache_max_size_mb", std::int64_t{100}, "cache"},
    {"cache_ttl_seconds", std::int64_t{86400}, "cache"},
    {"theme", std::string_view("auto"), "repl"},
    {"memory_limit", std::int64_t{2048}, "optimize"},
    {"enable_cache", true, "cache"},
    {"log_weird_errors", true, "diagnostics"},
    {"max_weird_logs", std::int64_t{50}, "diagnostics"},
}};

// The format keys, in the order valid_format_keys() lists them.
inline constexpr std::array<KeyInfo, 3> kFormatKeys = {{
    {"indent_size", std::int64_t{4}, "format"},
    {"line_length", std::int64_t{120}, "format"},
    {"align", true, "format"},
}};

// The index in kConfigKeys of the key equal to `text` byte for byte.
std::optional<std::size_t> lookup_config_key(std::string_view text);
// The index in kFormatKeys.
std::optional<std::size_t> lookup_format_key(std::string_view text);

// "1", "on", "yes", "true" and "0", "no", "off", "false", exactly; nullopt
// for every other text.
std::optional<bool> parse_bool_text(std::string_view text);

// One optimization option item read: which configuration key it sets
// (an index in kConfigKeys) and the value, a bool or an integer.
struct OptimizeSetting {
  std::size_t key;
  std::variant<bool, std::int64_t> value;
};

// Reads one item ("tco", "jit:off", "level:2", "memory:512", ...), or the
// message of the ValueError that rejects it.
Result<OptimizeSetting, std::string> parse_optimize_item(std::string_view item);

// An optional sign and at least one digit, nothing else, in the signed
// 64-bit range.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace brisel::kiln::config
