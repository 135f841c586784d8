// How far a continuation line of an unfinished input is indented: by the
// brackets and braces left open in the text so far.
#pragma once

#include <cstddef>
#include <string_view>

namespace brisel::tools {

// `indent_size` spaces for every open "{" and every open "(" or "[" of
// `text`, read in one pass that skips strings (one-line and triple-quoted,
// with backslash escapes) and "#" comments. Braces and brackets are counted
// apart and each count stops at zero, so surplus "}" never cancel an open
// "(". A triple-quoted string still open at the end ends the count, except
// when its opening quotes are the text's last bytes before the remainder.
std::size_t compute_indent(std::string_view text, std::size_t indent_size);

}  // namespace brisel::tools
