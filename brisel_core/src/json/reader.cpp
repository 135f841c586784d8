/*
 * Reads JSON text in one forward pass over a position, pos_, that the Reader methods share. The
 * methods depend on call order: array_has_next comes before each element and array_end after the
 * last, while an object takes object_next_key, object_colon and the value in turn, then
 * object_end. parse builds a Value tree on these calls by recursion, whereas skip_value checks and
 * passes over a value without building one. The first failure ends the work and travels up as an
 * error with a line and column.
 */
#include "brisel_core/src/json/reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/encoding/compact.h"

namespace brisel::json {

namespace {

// The end of the text is reported by what was expected there, so the same array can give the list
// message before a comma and the value message after it.
constexpr std::string_view kJsonEofValue = "EOF while parsing a value";
constexpr std::string_view kJsonEofList = "EOF while parsing a list";
constexpr std::string_view kJsonEofObject = "EOF while parsing an object";
constexpr std::string_view kJsonEofString = "EOF while parsing a string";

// Takes an int so that the -1 peek gives at the end of the text can be passed in directly and
// counts as no digit.
bool json_is_digit(int c) { return c >= '0' && c <= '9'; }

int json_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a number token that std::from_chars found out of range: whether its
// magnitude is too large (rather than too small to be anything but zero).
bool json_token_overflows(std::string_view token) {
  // The token is already known to be out of range, so only the sign of its decimal exponent is
  // needed. Digits are counted, not converted, and a lone 0 before the point does not count.
  std::size_t i = token.starts_with('-') ? 1 : 0;
  long long int_digits = 0;
  bool int_nonzero = false;
  for (; i < token.size() && json_is_digit(token[i]); ++i) {
    if (token[i] != '0' || int_nonzero) {
      int_nonzero = true;
      ++int_digits;
    }
  }
  long long leading_fraction_zeros = 0;
  bool fraction_nonzero = false;
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && json_is_digit(token[i]); ++i) {
      if (!fraction_nonzero) {
        if (token[i] == '0') ++leading_fraction_zeros;
        else fraction_nonzero = true;
      }
    }
  }
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Growth stops once the value reaches 1000000000, so a very long exponent cannot overflow
      // long long.
      if (exponent < 1000000000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // This is the power of ten of the first nonzero digit. 1e400 gives 1 - 1 + 400 = 400, too large;
  // 0.001e-400 gives -400 - 2 - 1 = -403, too small.
  const long long scientific =
      int_nonzero ? int_digits - 1 + exponent : exponent - leading_fraction_zeros - 1;
  return scientific > 0;
}

}  // namespace

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

double Number::as_double() const {
  switch (kind) {
    // Integers above 2^53 may be rounded here, since a double cannot hold each of them exactly.
    case Kind::UInt: return static_cast<double>(u);
    case Kind::Int: return static_cast<double>(i);
    case Kind::Float: return d;
  }
  return d;
}

// Returns the next significant character without consuming it, or -1 at the end, so callers can
// branch on it and then advance themselves.
int Reader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

Error Reader::error_at(std::size_t offset, std::string message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::move(message), line, offset - line_start};
}

ReadStatus Reader::enter_container() {
  // The count drops before the test, so a depth_ of N allows N - 1 containers to be open at once
  // and refuses the next. Each successful call needs a matching leave_container.
  if (--depth_ == 0) return unexpected(error_past("recursion limit exceeded"));
  return {};
}

ReadStatus Reader::hex_escape(std::uint32_t& out) {
  // With fewer than four characters left the position moves to the end, so the error is reported
  // there and not at the start of the escape.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return unexpected(error_here(std::string(kJsonEofString)));
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = json_hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    // A bad digit does not stop the loop: all four characters are consumed first, which puts the
    // error position behind the whole group.
    if (h < 0) ok = false;
    v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return unexpected(error_here("invalid escape"));
  out = v;
  return {};
}

// Expects the position just behind the opening quote and consumes the closing one. Without escapes
// the result is a view into the text itself; with escapes it is a view into scratch. A caller must
// therefore copy the result before scratch is used again.
ReadResult<std::string_view> Reader::string_body(std::string& scratch) {
  const std::size_t start = pos_;
  std::size_t run = pos_;
  bool copied = false;
  while (true) {
    if (at_end()) return unexpected(error_here(std::string(kJsonEofString)));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      std::string_view result;
      if (copied) {
        scratch.append(text_.data() + run, pos_ - run);
        result = scratch;
      } else {
        result = text_.substr(start, pos_ - start);
      }
      ++pos_;
      // UTF-8 is checked once over the finished string, so invalid bytes are reported behind the
      // closing quote and not where they occur.
      if (!is_valid_utf8(result)) return unexpected(error_here("invalid unicode code point"));
      return result;
    }
    if (c == '\\') {
      if (!copied) {
        // scratch is cleared only at the first escape, so a string without escapes leaves its old
        // contents untouched.
        scratch.clear();
        copied = true;
      }
      scratch.append(text_.data() + run, pos_ - run);
      ++pos_;
      if (at_end()) return unexpected(error_here(std::string(kJsonEofString)));
      const char e = text_[pos_++];
      switch (e) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          std::uint32_t n = 0;
          BRISEL_TRY_VOID(hex_escape(n));
          // A low surrogate is valid only as the second half of a pair, and that half is read
          // further down, so one found here has no partner.
          if (n >= 0xDC00 && n <= 0xDFFF) {
            return unexpected(error_here("lone leading surrogate in hex escape"));
          }
          if (n >= 0xD800 && n <= 0xDBFF) {
            // A high surrogate must be followed by \u and a low one.
            if (at_end()) return unexpected(error_here(std::string(kJsonEofString)));
            if (text_[pos_] != '\\') {
              ++pos_;
              return unexpected(error_here("unexpected end of hex escape"));
            }
            ++pos_;
            if (at_end()) return unexpected(error_here(std::string(kJsonEofString)));
            if (text_[pos_] != 'u') {
              ++pos_;
              return unexpected(error_here("unexpected end of hex escape"));
            }
            ++pos_;
            std::uint32_t low = 0;
            BRISEL_TRY_VOID(hex_escape(low));
            if (low < 0xDC00 || low > 0xDFFF) {
              return unexpected(error_here("lone leading surrogate in hex escape"));
            }
            n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch, n);
          break;
        }
        default: return unexpected(error_here("invalid escape"));
      }
      // run marks the start of plain text not yet copied. In a\nb, "a" is copied at the backslash,
      // the escape adds a newline, and "b" is copied at the closing quote.
      run = pos_;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++pos_;
  }
}

// Checks only the grammar and moves past the token. The range is not tested, so 1e400 passes here
// and fails in number().
ReadStatus Reader::skip_number() {
  if (peek() == '-') advance();
  if (at_end()) return unexpected(error_here(std::string(kJsonEofValue)));
  const int c = peek();
  advance();
  if (c == '0') {
    // A leading zero must stand alone: 0, 0.5 and 0e1 are accepted, 01 is not.
    if (json_is_digit(peek())) return unexpected(error_past("invalid number"));
  } else if (c >= '1' && c <= '9') {
    while (json_is_digit(peek())) advance();
  } else {
    return unexpected(error_here("invalid number"));
  }
  if (peek() == '.') {
    advance();
    if (!json_is_digit(peek())) {
      return unexpected(error_past(at_end() ? std::string(kJsonEofValue) : "invalid number"));
    }
    while (json_is_digit(peek())) advance();
  }
  if (peek() == 'e' || peek() == 'E') {
    advance();
    if (peek() == '+' || peek() == '-') advance();
    if (at_end()) return unexpected(error_here(std::string(kJsonEofValue)));
    const int d = peek();
    advance();
    if (!json_is_digit(d)) return unexpected(error_here("invalid number"));
    while (json_is_digit(peek())) advance();
  }
  return {};
}

ReadResult<Number> Reader::number() {
  const std::size_t start = pos_;
  BRISEL_TRY_VOID(skip_number());
  const std::string_view token = text_.substr(start, pos_ - start);
  const bool negative = token.starts_with('-');
  const std::string_view digits = token.substr(negative ? 1 : 0);
  Number n;
  // Tokens without a point or exponent stay exact integers where they fit. One past the unsigned
  // range, such as 18446744073709551616, falls through to the double path.
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (r.ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::UInt;
        n.u = magnitude;
        return n;
      }
      // Zero is excluded so that -0 becomes the double -0.0 and keeps its sign. A magnitude of
      // 2^63 is allowed because it is the lowest int64_t; subtracting in unsigned arithmetic
      // avoids negating a signed value that has no positive counterpart.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::Int;
        n.i = static_cast<std::int64_t>(0 - magnitude);
        return n;
      }
    }
  }
  // Every other token is a double, correctly rounded.
  n.kind = Number::Kind::Float;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), n.d);
  // On a range error std::from_chars leaves n.d unchanged, so it must be set here: too large is an
  // error, too small becomes a zero with the token's sign.
  if (r.ec == std::errc::result_out_of_range) {
    if (json_token_overflows(token)) return unexpected(error_here("number out of range"));
    n.d = negative ? -0.0 : 0.0;
  }
  return n;
}

// The caller has already consumed the first letter, so null arrives here as "ull". Whatever
// follows the word is left for the caller to judge.
ReadStatus Reader::literal_rest(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return unexpected(error_here(std::string(kJsonEofValue)));
    const char c = text_[pos_++];
    if (c != expected) return unexpected(error_here("expected ident"));
  }
  return {};
}

// Set first to true before the first call. The closing bracket is seen but not consumed, which is
// left to array_end. After true the position is at the element, whose first character is not
// checked here, so [,1] fails later in the value parser.
ReadResult<bool> Reader::array_has_next(bool& first) {
  int c = skip_whitespace();
  if (c == -1) return unexpected(error_past(std::string(kJsonEofList)));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return unexpected(error_past("expected `,` or `]`"));
  advance();
  c = skip_whitespace();
  if (c == ']') return unexpected(error_past("trailing comma"));
  if (c == -1) return unexpected(error_past(std::string(kJsonEofValue)));
  return true;
}

ReadStatus Reader::array_end() {
  const int c = skip_whitespace();
  if (c == ']') {
    advance();
    return {};
  }
  if (c == -1) return unexpected(error_past(std::string(kJsonEofList)));
  // A caller may stop before the last element. The comma is then consumed to tell a trailing comma
  // from a further element, and both are errors.
  if (c == ',') {
    advance();
    if (skip_whitespace() == ']') return unexpected(error_past("trailing comma"));
  }
  return unexpected(error_past("trailing characters"));
}

ReadResult<bool> Reader::object_next_key(bool& first, std::string& key) {
  int c = skip_whitespace();
  if (c == '}') return false;
  // A comma counts as a separator only after the first member. In {,"a":1} it falls through to the
  // key checks and is refused because it is not a quote.
  if (c == ',' && !first) {
    advance();
    c = skip_whitespace();
  } else if (c == -1) {
    return unexpected(error_past(std::string(kJsonEofObject)));
  } else if (first) {
    first = false;
  } else {
    return unexpected(error_past("expected `,` or `}`"));
  }
  if (c == '"') {
    advance();
    std::string scratch;
    BRISEL_TRY(s, string_body(scratch));
    // The view may point into the local scratch, so the name is copied out before that string goes
    // away.
    key.assign(s);
    return true;
  }
  if (c == '}') return unexpected(error_past("trailing comma"));
  if (c == -1) return unexpected(error_past(std::string(kJsonEofValue)));
  return unexpected(error_past("key must be a string"));
}

ReadStatus Reader::object_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    advance();
    return {};
  }
  if (c == -1) return unexpected(error_past(std::string(kJsonEofObject)));
  return unexpected(error_past("expected `:`"));
}

ReadStatus Reader::object_end() {
  const int c = skip_whitespace();
  if (c == '}') {
    advance();
    return {};
  }
  if (c == ',') return unexpected(error_past("trailing comma"));
  if (c == -1) return unexpected(error_past(std::string(kJsonEofObject)));
  return unexpected(error_past("trailing characters"));
}

// Walks nested containers with its own bracket stack instead of recursion, so deep nesting uses no
// call stack and leaves depth_ alone. For [1,{"a":[]}] the stack grows to "[{", the empty inner
// array never enters it, and the two closing brackets empty it again.
ReadStatus Reader::skip_value() {
  std::string open;  // the brackets of the containers being skipped
  std::string scratch;
  auto member_key = [&]() -> ReadStatus {  // at the opening quote of a member name
    advance();
    BRISEL_TRY_VOID(string_body(scratch));
    return object_colon();
  };
  while (true) {
    // A value starts here.
    const int c = skip_whitespace();
    ReadStatus st;
    bool value_done = true;
    switch (c) {
      case -1: return unexpected(error_past(std::string(kJsonEofValue)));
      case 'n': advance(); st = literal_rest("ull"); break;
      case 't': advance(); st = literal_rest("rue"); break;
      case 'f': advance(); st = literal_rest("alse"); break;
      case '"': {
        advance();
        BRISEL_TRY_VOID(string_body(scratch));
        break;
      }
      case '[': {
        advance();
        const int k = skip_whitespace();
        if (k == ']') {
          advance();
        } else if (k == -1) {
          return unexpected(error_past(std::string(kJsonEofList)));
        } else {
          open.push_back('[');
          // A container that is not empty has its first value next, so the outer loop runs again
          // before any closing bracket is looked for.
          value_done = false;
        }
        break;
      }
      case '{': {
        advance();
        const int k = skip_whitespace();
        if (k == '}') {
          advance();
        } else if (k == '"') {
          open.push_back('{');
          value_done = false;
          st = member_key();
        } else {
          return unexpected(error_past(k == -1 ? std::string(kJsonEofObject) : "key must be a string"));
        }
        break;
      }
      default:
        if (c == '-' || json_is_digit(c)) {
          st = skip_number();
        } else {
          return unexpected(error_past("expected value"));
        }
        break;
    }
    // The status is tested before value_done, because a failed member_key sets st while value_done
    // is already false.
    if (!st) return st;
    if (!value_done) continue;
    // After a value: close containers until one takes a further element.
    while (true) {
      if (open.empty()) return {};
      const int d = skip_whitespace();
      if (open.back() == '[') {
        if (d == ']') {
          advance();
          open.pop_back();
          continue;
        }
        if (d == -1) return unexpected(error_past(std::string(kJsonEofList)));
        if (d != ',') return unexpected(error_past("expected `,` or `]`"));
        advance();
        const int e = skip_whitespace();
        if (e == ']') return unexpected(error_past("trailing comma"));
        if (e == -1) return unexpected(error_past(std::string(kJsonEofValue)));
        // Leaves the inner loop with the position at the next element, which the outer loop then
        // reads.
        break;
      }
      if (d == '}') {
        advance();
        open.pop_back();
        continue;
      }
      if (d == -1) return unexpected(error_past(std::string(kJsonEofObject)));
      if (d != ',') return unexpected(error_past("expected `,` or `}`"));
      advance();
      const int e = skip_whitespace();
      if (e == '"') {
        // After the comma the name and its colon are consumed here, so the outer loop finds a
        // value, just as it does for an array element.
        if (auto s = member_key(); !s) return s;
        break;
      }
      if (e == '}') return unexpected(error_past("trailing comma"));
      if (e == -1) return unexpected(error_past(std::string(kJsonEofValue)));
      return unexpected(error_past("key must be a string"));
    }
  }
}

namespace {

// One scratch string serves the whole recursion, which saves an allocation per string but means
// that no view into it may outlive the next string read.
ReadResult<Value> json_parse_value(Reader& r, std::string& scratch) {
  const int c = r.skip_whitespace();
  switch (c) {
    case -1: return unexpected(r.error_past(std::string(kJsonEofValue)));
    case 'n': {
      r.advance();
      BRISEL_TRY_VOID(r.literal_rest("ull"));
      return Value();
    }
    case 't':
    case 'f': {
      r.advance();
      BRISEL_TRY_VOID(r.literal_rest(c == 't' ? "rue" : "alse"));
      return Value(c == 't');
    }
    case '"': {
      r.advance();
      BRISEL_TRY(s, r.string_body(scratch));
      // The explicit copy detaches the result from scratch and from the input text.
      return Value(std::string(s));
    }
    case '[': {
      // The depth is checked before the bracket is consumed and before any recursion, which bounds
      // the call stack for deeply nested input.
      BRISEL_TRY_VOID(r.enter_container());
      r.advance();
      Value arr = Value::array();
      bool first = true;
      while (true) {
        BRISEL_TRY(more, r.array_has_next(first));
        if (!more) break;
        auto v = json_parse_value(r, scratch);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      r.leave_container();
      BRISEL_TRY_VOID(r.array_end());
      return arr;
    }
    case '{': {
      BRISEL_TRY_VOID(r.enter_container());
      r.advance();
      Value obj = Value::object();
      bool first = true;
      // This name must survive the parsing of its value, so each object has its own string; nested
      // objects cannot overwrite it as they do scratch.
      std::string key;
      while (true) {
        BRISEL_TRY(more, r.object_next_key(first, key));
        if (!more) break;
        BRISEL_TRY_VOID(r.object_colon());
        auto v = json_parse_value(r, scratch);
        if (!v) return v;
        // Members are passed on in text order without a check for repeated names, so set decides
        // what a second value for the same name does.
        obj.set(key, std::move(*v));
      }
      r.leave_container();
      BRISEL_TRY_VOID(r.object_end());
      return obj;
    }
    default:
      if (c == '-' || json_is_digit(c)) {
        BRISEL_TRY(n, r.number());
        switch (n.kind) {
          case Number::Kind::UInt: return Value(n.u);
          case Number::Kind::Int: return Value(n.i);
          case Number::Kind::Float: return Value(n.d);
        }
      }
      return unexpected(r.error_past("expected value"));
  }
}

}  // namespace

ReadResult<Value> parse(std::string_view text) {
  Reader r(text);
  std::string scratch;
  auto v = json_parse_value(r, scratch);
  if (!v) return v;
  // Whitespace may follow the top-level value, but nothing else: "1 2" is an error although its
  // first value was read in full.
  if (r.skip_whitespace() != -1) return unexpected(r.error_past("trailing characters"));
  return v;
}

}  // namespace brisel::json
