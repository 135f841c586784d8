// How deeply a source text nests its brackets, found by reading the text
// alone, before anything is parsed.
//
// The parsing runtime keeps about a kilobyte for every level of brackets,
// and a syntax-tree snapshot about as much again, so a text of a few
// hundred thousand opening parentheses costs hundreds of megabytes before
// any check can see it. Callers refuse such texts up front:
//
//   if (parser::bracket_depth(src, kMaxBracketDepth) > kMaxBracketDepth) refuse();
//
// Counted: (, [ and { of code, and the braces of f-string interpolations
// (their expressions are code again). Not counted: anything inside string
// and bytes literals and comments, and the format suffix of an
// interpolation. An unclosed string runs to the end of the text; a closing
// bracket with nothing open is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::parser {

// The deepest nesting the syntax-tree snapshot accepts: the parse and the
// snapshot of a text this deep take under 200 MB together in an optimised
// build, whichever brackets it nests.
inline constexpr std::uint32_t kMaxBracketDepth = 50000;

// The deepest bracket nesting of `source`; the scan stops as soon as the
// depth exceeds `stop_above` (and returns that depth).
std::uint32_t bracket_depth(std::string_view source, std::uint32_t stop_above);

// "brackets nested too deeply (more than {} levels)".
std::string bracket_depth_message(std::uint32_t limit);

}  // namespace brisel::parser
