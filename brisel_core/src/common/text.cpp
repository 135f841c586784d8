/*
 * Reads UTF-8 text by code point and builds the other text helpers on that. Validation, repair,
 * trimming and word search all step through next_code_point, which moves at least one byte each
 * call, so their loops end on malformed input too. Comma splitting, quoting and line counting work
 * on bytes, which is enough because ASCII bytes never occur inside a multi-byte sequence. The
 * functions returning views point into the caller's text, which must outlive them.
 */
#include "brisel_core/src/common/text.h"

#include <utf8proc.h>

namespace brisel {

// The caller must ensure i < s.size(), as the first byte is read unchecked.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  // Narrowing the second byte rejects bad values before decoding: E0 80 would be overlong, ED A0 a
  // surrogate, F4 90 above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF cannot start a sequence, so it is consumed
    // alone.
    ++i;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    // Text cut off inside a sequence gives one U+FFFD for the whole remainder.
    if (j >= s.size()) {
      i = j;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      i = j;  // the offending byte starts the next decode
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    // Length alone cannot tell the cases apart: F0 90 80 before an ASCII letter also consumes
    // three bytes and gives U+FFFD, so the bytes are compared.
    if (next_code_point(s, i) == 0xFFFD) {
      // A literal U+FFFD is three bytes EF BF BD; anything else was repaired.
      if (i - at != 3 || s.substr(at, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(s, i);
    if (cp == 0xFFFD) append_utf8(out, cp);
    else out.append(s.substr(at, i - at));
  }
  return out;
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    // The scan runs forward to the end, with end left just after the last code point that is not
    // white space. Inner spaces are kept, and text of white space alone gives an empty view.
    if (!is_unicode_whitespace(next_code_point(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  std::size_t begin = s.size();
  while (i < s.size()) {
    const std::size_t at = i;
    const bool space = is_unicode_whitespace(next_code_point(s, i));
    // A begin equal to s.size() means no word has started yet, and it also makes the final substr
    // empty when none is found.
    if (begin == s.size()) {
      if (!space) begin = at;
    } else if (space) {
      return s.substr(begin, at - begin);
    }
  }
  return s.substr(begin);
}

std::vector<std::string_view> split_top_level_commas(std::string_view s) {
  std::vector<std::string_view> pieces;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      // An unmatched closing bracket takes depth below zero, and commas then stop splitting until
      // an opening one restores it.
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(trim_unicode_whitespace(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last piece is added unconditionally, so empty input gives one empty piece, and "a, f(b,c)"
  // gives "a" and "f(b,c)".
  pieces.push_back(trim_unicode_whitespace(s.substr(start)));
  return pieces;
}

void append_debug_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::size_t count_line_feeds(std::string_view s) {
  std::size_t count = 0;
  const char* at = s.data();
  const char* const end = s.data() + s.size();
  while (at != end) {
    const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (found == nullptr) break;
    ++count;
    at = static_cast<const char*>(found) + 1;
  }
  return count;
}

}  // namespace brisel
