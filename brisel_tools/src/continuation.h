// Whether interactive input goes on onto the next line, and the joining of
// lines that do: shared by the REPL helpers of the _kiln module and the
// debugger console. The operator tokens and block keywords come from the
// grammar (keywords.h).
//
//   needs_continuation("f(1,")          // true: "(" not closed
//   needs_continuation("} else")        // true: ends with a block keyword
//   join_continuation_lines("x = 1 +\n    2")   // "x = 1 + 2"
#pragma once

#include <string>
#include <string_view>

namespace brisel::tools {

// More "{", "(" or "[" than their closers (counted everywhere, strings and
// comments included), a continuation at the end, or a last word that is a
// block keyword.
bool needs_continuation(std::string_view text);

// The text without trailing white space ends with "," or an operator token.
bool ends_with_continuation(std::string_view text);

// Lines that end with a continuation are joined with the lines after them
// (single spaces, the first line's indentation kept); then lines that start
// a method chain (".name", ".(", ".[", "._") join the line before them.
std::string join_continuation_lines(std::string_view code);

}  // namespace brisel::tools
