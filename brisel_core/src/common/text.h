// UTF-8 and character-class helpers shared by every reader and writer of
// text: code point decoding that never fails, validation, lossy repair,
// encoding, and the Unicode white-space and alphabetic tests.
#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// Decodes the code point at s[i] and moves i past it. A malformed sequence
// gives U+FFFD and advances over its maximal invalid prefix (at least one
// byte), the way lossy repair counts it.
char32_t next_code_point(std::string_view s, std::size_t& i);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// The number of line feeds in `s` (memchr's scan, many bytes a step).
std::size_t count_line_feeds(std::string_view s);

// `s` with every maximal invalid subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// `s` in double quotes as debug forms show text, byte by byte: the quote,
// the backslash, \n, \r, \t and \0 escaped, other control bytes and DEL
// as \u{hex}, every other byte as it is.
void append_debug_quoted(std::string& out, std::string_view s);


// Equal texts, for the cache checks that nearly always see equal names:
// the sizes, then the bytes in a few word compares, without a library call.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto word8 = [](const char* s) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
  };
  auto word4 = [](const char* s) {
    std::uint32_t w;
    std::memcpy(&w, s, 4);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      if (word8(p + i) != word8(q + i)) return false;
    }
    return word8(p + n - 8) == word8(q + n - 8);
  }
  if (n >= 4) return word4(p) == word4(q) && word4(p + n - 4) == word4(q + n - 4);
  // 0 to 3 bytes: the first, middle and last cover them all.
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

// Appends cp (at most 0x10FFFF; callers never pass surrogates) as UTF-8.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The White_Space property (what splitting on white space splits on).
bool is_unicode_whitespace(char32_t cp);

// Alphabetic in the Unicode sense: letters of every script and letter
// numbers.
bool is_alphabetic(char32_t cp);

// `s` without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view s);

// The first white-space separated word of `s`; empty when it has none.
std::string_view first_word(std::string_view s);

// Splits at the commas outside round and square brackets; each piece is
// trimmed of Unicode white space. A trailing comma gives an empty last piece.
std::vector<std::string_view> split_top_level_commas(std::string_view s);

// Transparent string hash: lets maps keyed by std::string be searched with a
// string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace brisel
