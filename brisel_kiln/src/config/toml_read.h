// Reading TOML files: the whole file as UTF-8 text, then the TOML tree.
// Failures come back as descriptions for the caller's message.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "brisel_core/src/common/result.h"

namespace brisel::kiln::config {

// The file's bytes, or the system's description of why they cannot be read
// ("No such file or directory", "Is a directory", ...) or "not valid UTF-8
// text".
Result<std::string, std::string> read_utf8_file(const std::string& path);

// The top-level table of `text`, or the reader's description of the first
// syntax error with its line and column.
Result<toml::table, std::string> parse_toml(std::string_view text);

}  // namespace brisel::kiln::config
