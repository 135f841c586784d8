// The formatter's settings: a plain record, also the state of the Python
// class FormatConfig (brisel_kiln/src/tools/py_format.cpp) and what the
// configuration layer hands out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"

namespace brisel::tools::pretty {

struct FormatConfig {
  std::uint64_t indent_size = 4;   // blanks per nesting level
  std::uint64_t line_length = 120; // maximum line width in bytes
  bool align = true;               // the arrow and comment alignment passes
};

// "FormatConfig(indent_size=4, line_length=120, align=True)".
std::string format_config_repr(const FormatConfig& c);

// The settings of the `[format]` tables of a TOML text, read line by line
// (only `key = value` lines with bare values: no quoted strings, inline
// comments, underscores or dotted keys). Omitted keys keep their defaults;
// a later line overrides an earlier one. Err: "Invalid indent_size value:
// {}", "Invalid line_length value: {}" or "Invalid align value: {}.
// Expected 'true' or 'false'", for the first bad value.
Result<FormatConfig, std::string> format_config_from_toml_section(std::string_view text);

}  // namespace brisel::tools::pretty
