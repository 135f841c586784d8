// The checks a TOML text passes before the TOML library reads it.
//
// The packaged library (toml++ 3.3) reaches undefined behaviour on some
// malformed texts: its whitespace test has no answer for many non-ASCII
// characters, its key reader asserts on a key that starts with a dot, and
// dotted keys nest tables without bound (a 200,000-part header overflows the
// stack in its recursive walks). The pre-check walks the text's shape
// (keys, strings, arrays, inline tables, comments) and refuses exactly
// those texts, so that the library only sees what it handles.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::kiln::config {

// More parts in one key, or more levels of tables and values in total along
// one path, than any configuration needs; both keep the library's
// recursions shallow.
inline constexpr std::size_t kTomlMaxKeyParts = 128;
inline constexpr std::size_t kTomlMaxDepth = 256;

// Nothing when the library may read `text`; otherwise the description of the
// refused place, "... (line L, column C)", as the library words its own.
std::optional<std::string> toml_precheck(std::string_view text);

}  // namespace brisel::kiln::config
