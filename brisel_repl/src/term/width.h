// Display widths of UTF-8 text in terminal columns, counted per grapheme
// cluster with the East Asian Width rules: a wide character takes 2
// columns, a combining mark or other zero-width character none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisel::repl::term {

// The byte length of the grapheme cluster that starts at s[i] (at least one
// byte while i < s.size(); malformed UTF-8 counts one byte per cluster).
std::size_t grapheme_length(std::string_view s, std::size_t i);

// Columns one grapheme cluster takes: 0, 1 or 2.
int grapheme_width(std::string_view cluster);

// Columns `s` takes when written on one row.
std::size_t display_width(std::string_view s);

// Columns `s` takes when written, not counting escape sequences (CSI, and
// ESC with one following byte), which move no cursor in the texts the REPL
// writes.
std::size_t visible_width(std::string_view s);

// `s` cut to the graphemes that fit in `cols` columns; its escape
// sequences are all kept, those after the cut too, so that a style set
// inside still ends with its reset.
std::string clip_to_width(std::string_view s, std::size_t cols);

// The byte length of the escape sequence at s[i] (which is ESC), or 0 when
// none is complete there.
std::size_t escape_length(std::string_view s, std::size_t i);

}  // namespace brisel::repl::term
