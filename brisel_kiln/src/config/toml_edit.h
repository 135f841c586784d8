// Editing one entry of a TOML document in place, keeping everything else
// byte for byte: comments, blank lines, key order, quoting and spacing.
//
// The editor works on lines and spans: the TOML reader parses the text and
// says where each key and value stands (line and column); the edit then
// splices the text at those places and never renders the document anew.
//   - a value is replaced in its span, so the key, the spacing around "="
//     and a comment after the value stay;
//   - a removed entry takes its whole lines (key to value end) with it,
//     its end-of-line comment included; the comment lines above it stay;
//   - a new entry goes after the last entry of its table (a header table,
//     or a table made of dotted keys, which gets a dotted key);
//   - a table that does not exist is appended at the end as a header.
// The result is parsed once more and must read back the edit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"

namespace brisel::kiln::config {

struct TomlEditError {
  enum class Kind : unsigned char {
    InvalidToml,  // the text given does not parse: "Invalid TOML: {}"
    NotATable,    // the section or the entry cannot be edited as asked
    Internal,     // the edit did not read back (a fault of the editor)
  };
  Kind kind;
  std::string message;
};

// `text` with the entry `name` of the top-level table `section` set to
// `value` (TOML text: a rendered value), or removed when `value` is
// nullopt. `section` and `name` must be bare keys.
Result<std::string, TomlEditError> set_toml_entry(std::string_view text, std::string_view section,
                                                  std::string_view name, const std::optional<std::string>& value);

// A TOML basic string holding `text` (valid UTF-8): quotes, backslashes
// and control characters escaped, everything else as it is.
std::string toml_basic_string(std::string_view text);

}  // namespace brisel::kiln::config
