/*
 * Measures UTF-8 text by splitting it into grapheme clusters and taking the widest code point of
 * each. grapheme_length finds where a cluster ends and grapheme_width gives its columns; the
 * string functions step through the text with these two. visible_width and clip_to_width first ask
 * escape_length, so that escape sequences take no columns.
 */
#include "brisel_repl/src/term/width.h"

#include <algorithm>
#include <cstdint>

#include <utf8proc.h>

namespace brisel::repl::term {
namespace {

// Decodes the code point at s[i]; `len` is its byte length, 1 for a
// malformed byte (which decodes to -1).
utf8proc_int32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // A length of at least 1 keeps the loops that step by it moving past malformed bytes.
  len = n > 0 ? static_cast<std::size_t>(n) : 1;
  return n > 0 ? cp : -1;
}

int code_point_width(utf8proc_int32_t cp) {
  if (cp < 0) return 1;  // shown by the terminal as a replacement character
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  return std::clamp(utf8proc_charwidth(cp), 0, 2);
}

}  // namespace

std::size_t grapheme_length(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  std::size_t len = 0;
  utf8proc_int32_t prev = decode(s, i, len);
  std::size_t end = i + len;
  if (prev < 0) return 1;
  // Some breaks depend on more than two neighbours, such as pairs of regional indicators in flags,
  // so utf8proc carries this state from one pair to the next.
  utf8proc_int32_t state = 0;
  while (end < s.size()) {
    utf8proc_int32_t cp = decode(s, end, len);
    // A malformed byte ends the cluster and becomes one of its own. "e" followed by U+0301 stays
    // together: 1 + 2 = 3 bytes.
    if (cp < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
    prev = cp;
    end += len;
  }
  return end - i;
}

int grapheme_width(std::string_view cluster) {
  // The widest code point decides: a base character followed by marks
  // keeps its own width, an emoji sequence is as wide as its emoji.
  int width = 0;
  for (std::size_t i = 0, len = 0; i < cluster.size(); i += len) {
    width = std::max(width, code_point_width(decode(cluster, i, len)));
  }
  return width;
}

// Escape sequences are measured like text here: "\x1b[31mx" counts 5 columns, where visible_width
// counts 1.
std::size_t display_width(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = grapheme_length(s, i);
    width += static_cast<std::size_t>(grapheme_width(s.substr(i, len)));
    i += len;
  }
  return width;
}

std::size_t escape_length(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i] != '\x1b') return 0;
  if (s[i + 1] != '[') return 2;
  for (std::size_t j = i + 2; j < s.size(); ++j) {
    auto b = static_cast<unsigned char>(s[j]);
    // A byte from 0x40 to 0x7e ends the sequence: "\x1b[31m" has its "m" at i + 4, so the length
    // is 5.
    if (b >= 0x40 && b <= 0x7e) return j + 1 - i;
    // Only bytes from 0x20 to 0x3f may stand before the final one; with another byte this is no
    // sequence, and the caller treats the ESC as text of width 0.
    if (b < 0x20 || b > 0x3f) return 0;
  }
  return 0;
}

std::size_t visible_width(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t esc = escape_length(s, i)) {
      i += esc;
      continue;
    }
    std::size_t len = grapheme_length(s, i);
    width += static_cast<std::size_t>(grapheme_width(s.substr(i, len)));
    i += len;
  }
  return width;
}

std::string clip_to_width(std::string_view s, std::size_t cols) {
  std::string out;
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t esc = escape_length(s, i)) {
      out.append(s.substr(i, esc));
      i += esc;
      continue;
    }
    std::size_t len = grapheme_length(s, i);
    auto w = static_cast<std::size_t>(grapheme_width(s.substr(i, len)));
    if (width + w <= cols) out.append(s.substr(i, len));
    // Grows for dropped graphemes too, so nothing after the first cut gets in. With 3 columns,
    // "ab世c" gives "ab": the wide character would reach 4, and "c" is not moved into the free
    // column.
    width += w;
    i += len;
  }
  return out;
}

}  // namespace brisel::repl::term
