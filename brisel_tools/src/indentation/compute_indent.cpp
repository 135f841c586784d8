/*
 * Scans source text once, left to right, keeping one running balance for braces and one for round
 * and square brackets, and turns what is left open into a number of spaces. Strings and comments
 * are jumped over so that brackets inside them do not count.
 */
#include "brisel_tools/src/indentation/compute_indent.h"

#include <algorithm>
#include <cstdint>

namespace brisel::tools {

std::size_t compute_indent(std::string_view text, std::size_t indent_size) {
  const std::size_t n = text.size();
  std::int64_t braces = 0;
  std::int64_t brackets = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      if (i + 2 < n && text[i + 1] == c && text[i + 2] == c) {
        std::size_t j = i + 3;
        bool closed = false;
        // The opening needs three bytes, so j starts at n or below, and each step is at most 3
        // with 3 bytes left; the unsigned difference therefore cannot wrap.
        while (n - j >= 3) {
          if (text[j] == '\\') {
            j += 2;
          } else if (text[j] == c && text[j + 1] == c && text[j + 2] == c) {
            j += 3;
            closed = true;
            break;
          } else {
            ++j;
          }
        }
        if (!closed) {
          // Quotes just before the stop point (an opening at the very end,
          // or a closing the loop could not see): the rest reads as code.
          if (!(text[j - 1] == c && text[j - 2] == c && text[j - 3] == c)) break;
        }
        i = j;
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      // An unclosed string or a trailing backslash can leave i past n, which simply ends the outer
      // loop.
      i = j + 1;
      continue;
    }
    switch (c) {
      case '#': {
        const std::size_t lf = text.find('\n', i);
        if (lf == std::string_view::npos) i = n;
        else i = lf;
        continue;
      }
      case '(':
      case '[': ++brackets; break;
      case ')':
      case ']': --brackets; break;
      case '{': ++braces; break;
      case '}': --braces; break;
      default: break;
    }
    ++i;
  }
  // Clamping happens on the final totals only. With indent_size 4, "}}(" ends at braces -2 and
  // brackets 1, giving 4 * (0 + 1) = 4.
  return indent_size * static_cast<std::size_t>(std::max<std::int64_t>(braces, 0) + std::max<std::int64_t>(brackets, 0));
}

}  // namespace brisel::tools
