// The text passes after the layout. Alignment (when switched on) lines up
// the "=>" arrows, then the "#" of trailing comments, in runs of
// consecutive equally indented lines, but only where the author had lined
// up the first two lines of the run in the source (their targets at the
// same offset from each line's own indentation, so that a line indented
// by mistake counts as the formatter will indent it). The clean-up always
// runs: trailing blanks go, runs of blank lines become one, leading and
// trailing blank lines go, line ends become line feeds, and the text ends
// with exactly one line feed. Neither pass changes the inside of a
// multi-line string literal: a line that begins inside one is left as it
// is, and so is the end of a line whose line feed lies inside one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/mapped_blocks.h"

namespace brisel::tools::pretty {

// `text` with aligned arrows and comments. `row_map` is the layout's (the
// source row of every output line), `source` the parsed text.
std::string align_text(std::string_view text, const std::vector<std::uint64_t>& row_map, std::string_view source);

// The byte offset of the first "=>" outside string literals, parentheses
// and square brackets, before any "#" comment; nothing when there is none.
std::optional<std::size_t> find_arrow(std::string_view line);

// The final text.
std::string clean_up_text(std::string_view text);

// `s` without its trailing Unicode white space.
std::string_view trim_end_whitespace(std::string_view s);

// For each line, whether it begins inside a string literal opened on an
// earlier line (triple-quoted or not), scanning the lines in order.
// Mapped when large (common/mapped_blocks.h).
using Lines = MappedVector<std::string_view>;
std::vector<bool> starts_in_string(const Lines& lines);

}  // namespace brisel::tools::pretty
