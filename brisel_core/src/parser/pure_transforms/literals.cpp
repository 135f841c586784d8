/*
 * Turns literal text from syntax nodes into IR constants, and f-strings into either a plain string
 * or a formatting operation. The thin node functions fetch the node's text and pass it to a
 * `*_from_text` function, which strips prefix and quotes by position and then parses or unescapes
 * what is left. F-strings are the exception: they walk the node's children, send embedded
 * expressions back through `transform_node`, and reuse `unescape_string` for the text between
 * them. Failures travel back as `fail` results with a message, and no state is kept between calls.
 */
#include "brisel_core/src/parser/pure_transforms/literals.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace brisel::parser {

namespace literals_impl {

// Result of `parse_i64`: either `value` is set and `reason` is empty, or the reverse. `reason` is
// a view that owns nothing, so it must point at text that outlives the call, as the string
// literals used here do.
struct IntParse {
  std::optional<std::int64_t> value;
  std::string_view reason;  // when there is no value
};

// Letters count from 10 in either case, so 'f' and 'F' both give 15. Any other character gives 99,
// which is above every base used here, so the caller's single `d >= base` test rejects bad
// characters and too-large digits alike.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A signed 64-bit integer in `base`, with an optional sign, checked digit by
// digit from the left: the first bad digit or the first overflow decides the
// reason.
IntParse parse_i64(std::string_view text, int base) {
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    // A sign with no digits after it would otherwise skip the loop and be accepted as 0.
    if (text.empty()) return {std::nullopt, "invalid digit found in string"};
  }
  std::int64_t acc = 0;
  for (char c : text) {
    const int d = digit_value(c);
    if (d >= base) return {std::nullopt, "invalid digit found in string"};
    // Negative numbers are built by subtracting digits, so "-42" goes 0, -4, -42. This lets
    // -9223372036854775808 parse, though its positive counterpart does not fit in 64 bits. The
    // multiplication must come first, because the digit is then applied to the shifted value in
    // `acc`.
    if (__builtin_mul_overflow(acc, static_cast<std::int64_t>(base), &acc) ||
        (negative ? __builtin_sub_overflow(acc, static_cast<std::int64_t>(d), &acc)
                  : __builtin_add_overflow(acc, static_cast<std::int64_t>(d), &acc))) {
      return {std::nullopt, negative ? "number too small to fit in target type"
                                     : "number too large to fit in target type"};
    }
  }
  return {acc, {}};
}

// A decimal floating-point text, correctly rounded; overflow gives infinity.
std::optional<double> parse_f64(std::string_view text) {
  std::string_view body = text;
  // `std::from_chars` does not accept a leading '+', so it is removed here. The test below then
  // refuses "+-1", which would otherwise pass as -1 once the plus is gone.
  const bool had_plus = !body.empty() && body[0] == '+';
  if (had_plus) body.remove_prefix(1);
  if (body.empty() || (had_plus && body[0] == '-')) return std::nullopt;
  double value = 0.0;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // The whole text must be consumed: "1.5x" stops at the 'x' and is refused. This comes before the
  // look at `ec`, so an out-of-range number with trailing characters is refused as well.
  if (ptr != last) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone here; strtod gives the rounded
    // infinity or zero.
    const std::string copy(body);
    return std::strtod(copy.c_str(), nullptr);
  }
  return std::nullopt;
}

// Length of a UTF-8 character judged from its first byte alone. A continuation byte or an invalid
// lead counts as 1, so a caller stepping by this length always moves forward.
std::size_t utf8_char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Escape sequences count as text because they can be child nodes of their own; they go through
// `unescape_string` like the ordinary text pieces.
bool fstring_text_kind(NodeKind k) {
  return k == NodeKind::k_escape_sequence || k == NodeKind::k_fstring_text_double ||
         k == NodeKind::k_fstring_text_single || k == NodeKind::k_fstring_text_long_double ||
         k == NodeKind::k_fstring_text_long_single;
}

// Removes the suffix as often as it occurs at the end. `suffix` must not be empty: an empty one
// always matches and removes nothing, so the loop would not end.
std::string_view trim_suffix_repeated(std::string_view text, std::string_view suffix) {
  while (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
    text.remove_suffix(suffix.size());
  }
  return text;
}

}  // namespace literals_impl

IrResult transform_bool_literal(TSNode node, std::string_view source) {
  const std::string_view t = node_text(node, source);
  if (t == "True") return make_bool(true);
  if (t == "False") return make_bool(false);
  return fail(fmt::format("Invalid bool literal: {}", t));
}

// The order of the tests decides the type. The base prefix comes before the letter suffixes
// because 'd' is also a hexadecimal digit: "0x1d" is the Int 29, not a Decimal. Integer comes
// before float, so "1" is an Int and "1.0" a Float.
IrResult number_from_text(std::string_view t) {
  using literals_impl::parse_i64;
  if (t.size() >= 3 && t[0] == '0') {
    int base = 0;
    switch (t[1]) {
      case 'x': case 'X': base = 16; break;
      case 'b': case 'B': base = 2; break;
      case 'o': case 'O': base = 8; break;
      default: break;
    }
    if (base != 0) {
      // A failure here is final and carries the parser's reason; a prefixed number that overflows
      // is not retried as a float, unlike a plain decimal one.
      auto parsed = parse_i64(t.substr(2), base);
      if (parsed.value) return ir::IR(ir::Int{*parsed.value});
      return fail(fmt::format("Invalid base-{} number: {} ({})", base, t, parsed.reason));
    }
  }
  if (!t.empty() && (t.back() == 'd' || t.back() == 'D')) {
    // The number stays as text without its suffix, so "1.50d" becomes Decimal "1.50" with no
    // rounding and its trailing zero kept. The text is not validated at this point, and the
    // imaginary case below works the same way.
    return ir::IR(ir::Decimal{std::string(t.substr(0, t.size() - 1))});
  }
  if (!t.empty() && (t.back() == 'j' || t.back() == 'J')) {
    return ir::IR(ir::Imaginary{std::string(t.substr(0, t.size() - 1))});
  }
  if (auto parsed = parse_i64(t, 10); parsed.value) return ir::IR(ir::Int{*parsed.value});
  // Also reached by integers too large for 64 bits: "9223372036854775808" overflows in `parse_i64`
  // and becomes a Float.
  if (auto f = literals_impl::parse_f64(t)) return ir::IR(ir::Float{*f});
  return fail(fmt::format("Invalid number: {}", t));
}

IrResult transform_number(TSNode node, std::string_view source) {
  return number_from_text(node_text(node, source));
}

// Quotes are removed by position, without checking that opening and closing ones match. A text of
// exactly two characters, such as `""`, takes none of the branches and leaves `content` empty.
IrResult string_from_text(std::string_view t) {
  std::string_view content;
  if (t.size() > 2 && (t.starts_with("\"\"\"") || t.starts_with("'''"))) {
    // Opening and closing quotes need six characters together; with fewer, `t.size() - 6` would
    // wrap around to a huge length.
    if (t.size() < 6) return fail("Triple-quoted string literal too short");
    content = t.substr(3, t.size() - 6);
  } else if (t.size() > 2) {
    content = t.substr(1, t.size() - 2);
  } else if (t.size() < 2) {
    return fail("String literal too short");
  }
  return make_string(unescape_string(content));
}

IrResult transform_string_literal(TSNode node, std::string_view source) {
  return string_from_text(node_text(node, source));
}

// The offsets count one prefix character plus the quotes: `b"ab"` has 5 characters and takes 2
// from offset 2, while `b'''abc'''` has 10 and takes 3 from offset 4. The shortest accepted text
// is `b""`, whose content is empty.
IrResult bytes_from_text(std::string_view t) {
  if (t.size() < 3) return fail("Byte string literal too short");
  std::string_view content;
  const std::string_view after_prefix = t.substr(1);
  if (t.size() >= 4 && (after_prefix.starts_with("\"\"\"") || after_prefix.starts_with("'''"))) {
    if (t.size() < 7) return fail("Triple-quoted byte string literal too short");
    content = t.substr(4, t.size() - 7);
  } else {
    content = t.substr(2, t.size() - 3);
  }
  return ir::IR(ir::Bytes{unescape_bytes(content)});
}

IrResult transform_bstring(TSNode node, std::string_view source) {
  return bytes_from_text(node_text(node, source));
}

// One pass from left to right, where a recognised escape consumes both characters. An escaped
// backslash therefore cannot start another escape: `\\n` gives a backslash and the letter n, not a
// newline. The result is never longer than the input, so the reservation is enough.
std::string unescape_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == s.size()) {
      out.push_back('\\');
      break;
    }
    const char n = s[i + 1];
    switch (n) {
      case '"': out.push_back('"'); ++i; break;
      case '\'': out.push_back('\''); ++i; break;
      case '\\': out.push_back('\\'); ++i; break;
      case 'n': out.push_back('\n'); ++i; break;
      case 'r': out.push_back('\r'); ++i; break;
      case 't': out.push_back('\t'); ++i; break;
      default:
        // The backslash stays; the next character is copied as it is.
        out.push_back('\\');
        break;
    }
  }
  return out;
}

// Unlike `unescape_string`, this moves `i` by hand, since an escape can span two characters, a
// whole UTF-8 character or a `\x` sequence. Unescaped non-ASCII text is copied as its UTF-8 bytes.
std::vector<std::uint8_t> unescape_bytes(std::string_view s) {
  using literals_impl::utf8_char_len;
  std::vector<std::uint8_t> out;
  out.reserve(s.size());
  auto copy = [&](std::string_view piece) {
    for (char ch : piece) out.push_back(static_cast<std::uint8_t>(ch));
  };
  // The character (all its UTF-8 bytes) that starts at `pos`.
  auto char_at = [&](std::size_t pos) {
    // The length is cut to what remains, so a multi-byte character truncated at the end does not
    // reach past the view.
    const std::size_t len = std::min(utf8_char_len(static_cast<unsigned char>(s[pos])), s.size() - pos);
    return s.substr(pos, len);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      out.push_back(static_cast<std::uint8_t>(s[i]));
      ++i;
      continue;
    }
    if (i + 1 == s.size()) {
      out.push_back(0x5C);
      break;
    }
    const char n = s[i + 1];
    switch (n) {
      case '"': out.push_back(0x22); i += 2; continue;
      case '\'': out.push_back(0x27); i += 2; continue;
      case '\\': out.push_back(0x5C); i += 2; continue;
      case '0': out.push_back(0x00); i += 2; continue;
      case 'n': out.push_back(0x0A); i += 2; continue;
      case 'r': out.push_back(0x0D); i += 2; continue;
      case 't': out.push_back(0x09); i += 2; continue;
      // This `break` leaves only the switch and goes on to the hexadecimal code below; the other
      // cases use `continue` to return to the loop.
      case 'x': break;
      default: {
        const std::string_view next = char_at(i + 1);
        out.push_back(0x5C);
        copy(next);
        i += 1 + next.size();
        continue;
      }
    }
    // \x: the next two characters as a hexadecimal byte.
    const std::size_t p = i + 2;
    // `\x` at the very end has no digits to read and is kept as written. With just one character
    // after it, as in `\x4`, the next test keeps all of it too.
    if (p >= s.size()) {
      copy("\\x");
      i = p;
      continue;
    }
    const std::string_view c1 = char_at(p);
    if (p + c1.size() >= s.size()) {
      copy("\\x");
      copy(c1);
      i = p + c1.size();
      continue;
    }
    const std::string_view c2 = char_at(p + c1.size());
    // Both must be single-byte characters before their first byte is tested as a digit. A '+' in
    // first place counts as a zero digit, so `\x+5` gives the byte 5, while `\x41` gives 4 * 16 +
    // 1 = 65. Anything else is copied unchanged.
    const bool hex_pair = c1.size() == 1 && c2.size() == 1 && literals_impl::is_hex(c2[0]) &&
                          (literals_impl::is_hex(c1[0]) || c1[0] == '+');
    if (hex_pair) {
      const int hi = c1[0] == '+' ? 0 : literals_impl::digit_value(c1[0]);
      out.push_back(static_cast<std::uint8_t>(hi * 16 + literals_impl::digit_value(c2[0])));
    } else {
      copy("\\x");
      copy(c1);
      copy(c2);
    }
    i = p + c1.size() + c2.size();
  }
  return out;
}

// Builds a list of parts in source order: strings for literal text, and tuples of value,
// conversion code and format spec for interpolations. Children of other kinds are skipped, as are
// interpolations without an expression.
IrResult transform_fstring(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return make_string("");
  ir::Nodes parts;
  for (const TSNode& child : kids) {
    const NodeKind k = node_kind(child);
    if (literals_impl::fstring_text_kind(k)) {
      parts.push_back(make_string(unescape_string(node_text(child, source))));
      continue;
    }
    if (k != NodeKind::k_interpolation) continue;
    const auto inner = named_children(child);
    if (inner.empty()) continue;
    std::optional<TSNode> expr;
    ir::IR spec;  // None when the interpolation has no format part
    std::int64_t conversion = 0;
    bool debug = false;
    // The parts are all gathered before anything is emitted, because the debug mark, conversion
    // and format spec affect how the expression is output. The first part of no special kind is
    // the expression; later ones are ignored.
    for (const TSNode& part : inner) {
      switch (node_kind(part)) {
        case NodeKind::k_format_spec: spec = make_string(node_text(part, source)); break;
        case NodeKind::k_fstring_conversion: {
          const std::string_view c = node_text(part, source);
          // The codes are 1 for `s`, 2 for `r` and 3 for `a`; 0 means no conversion, and unknown
          // text also ends up there.
          conversion = c == "s" ? 1 : c == "r" ? 2 : c == "a" ? 3 : 0;
          break;
        }
        case NodeKind::k_fstring_debug: debug = true; break;
        default:
          if (!expr) expr = part;
          break;
      }
    }
    if (!expr) continue;
    BRISEL_TRY(value, transform_node(*expr, source));
    if (debug) {
      // Debug output repeats the expression as written, starting just after the opening brace:
      // `{x=}` adds the string "x=" ahead of the value's tuple. The bounds test keeps `to - from`
      // from wrapping and the range inside `source`.
      const std::size_t from = node_start(child) + 1;
      const std::size_t to = node_end(*expr);
      std::string text = to > from && to <= source.size() ? std::string(source.substr(from, to - from))
                                                          : std::string();
      text.push_back('=');
      parts.push_back(make_string(text));
    }
    parts.push_back(make_tuple(ir::nodes(std::move(value), ir::Int{conversion}, std::move(spec))));
  }
  // Text after the last child, up to the closing quotes.
  const std::size_t tail_from = node_end(kids.back());
  const std::size_t tail_to = std::min<std::size_t>(node_end(node), source.size());
  if (tail_to > tail_from) {
    std::string_view rest = source.substr(tail_from, tail_to - tail_from);
    rest = literals_impl::trim_suffix_repeated(rest, "\"\"\"");
    rest = literals_impl::trim_suffix_repeated(rest, "'''");
    rest = literals_impl::trim_suffix_repeated(rest, "\"");
    rest = literals_impl::trim_suffix_repeated(rest, "'");
    if (!rest.empty()) parts.push_back(make_string(unescape_string(rest)));
  }
  if (parts.empty()) return make_string("");
  // An f-string that came down to one piece of text needs no formatting and becomes a plain
  // string. A lone interpolation is a tuple, not a String, so it still goes through the operation
  // below.
  if (parts.size() == 1 && parts[0].is<ir::String>()) return std::move(parts[0]);
  // The operation carries the f-string's place, so that a failure while it
  // formats (a bad format spec) is reported on its own line.
  return make_op_at(ir::IROpCode::Fstring, std::move(parts), node);
}

}  // namespace brisel::parser
