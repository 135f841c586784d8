// Strict JSON reading (RFC 8259) in one pass over UTF-8 text.
//
// `Reader` is the token level that format-specific readers build on (the IR
// JSON reader reads its nodes straight from the tokens): a cursor over the
// text, whitespace skipping, strings, numbers, literals, the separators of
// arrays and objects with their messages, a depth budget, and an iterative
// skip of a whole value. `parse` reads a complete document into a Value.
//
// Errors carry a message and a position. Line is 1 plus the line feeds
// before the position; column is the number of bytes from the start of that
// line to the position. Line 0 means "no position": `text()` is then the
// message alone, else "<message> at line <l> column <c>". Syntax errors sit
// just past the offending byte (so the column counts that byte from 1), at
// the end of the input when it ends early.
//
// Depth budget: starts at 128; opening an array or object takes one, and
// the opening that would leave 0 fails with "recursion limit exceeded", so
// at most 127 containers are open at once. skip_value is not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/json/value.h"

namespace brisel::json {

struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  std::string text() const;
};

template <class T>
using ReadResult = Result<T, Error>;
using ReadStatus = Result<void, Error>;

// A number token: an integer when it has no fraction and no exponent and
// fits (non-negative: the unsigned 64-bit range; negative: -2^63 .. -1);
// every other number, -0 included, is a double.
struct Number {
  enum class Kind : std::uint8_t { UInt, Int, Float };
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;

  double as_double() const;
};

inline constexpr int kDefaultDepthBudget = 128;

class Reader {
 public:
  explicit Reader(std::string_view text, int depth_budget = kDefaultDepthBudget)
      : text_(text), depth_(depth_budget) {}

  // ---- cursor
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte (0..255), or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
  void advance() { ++pos_; }
  // Skips space, tab, line feed and carriage return; returns peek().
  int skip_whitespace();

  // ---- errors
  // At the current position.
  Error error_here(std::string message) const { return error_at(pos_, std::move(message)); }
  // Just past the next byte (the end of the input when there is none).
  Error error_past(std::string message) const {
    return error_at(pos_ < text_.size() ? pos_ + 1 : text_.size(), std::move(message));
  }
  Error error_at(std::size_t offset, std::string message) const;
  // Gives a position-less error the current position.
  Error positioned(Error e) const {
    return e.has_position() ? std::move(e) : error_here(std::move(e.message));
  }

  // ---- depth budget
  // Takes one level for the container whose bracket is the next byte.
  ReadStatus enter_container();
  void leave_container() { ++depth_; }

  // ---- tokens
  // The body of a string whose opening quote has been consumed; consumes the
  // closing quote. The view points into the text, or into `scratch` when the
  // string has escapes.
  ReadResult<std::string_view> string_body(std::string& scratch);
  // A number starting at the next byte ('-' or a digit).
  ReadResult<Number> number();
  // The rest of a literal whose first letter has been consumed ("rue").
  ReadStatus literal_rest(std::string_view rest);
  // Skips one value (checked for syntax only, nothing built, no recursion).
  ReadStatus skip_value();

  // ---- array and object separators
  // Before an element of an array whose `[` has been consumed: true when an
  // element follows (a separating comma consumed), false at `]` (which is
  // left for array_end).
  ReadResult<bool> array_has_next(bool& first);
  // Consumes the closing `]`.
  ReadStatus array_end();
  // The next member name of an object whose `{` has been consumed, or false
  // at `}` (left for object_end). The name is decoded into `key`.
  ReadResult<bool> object_next_key(bool& first, std::string& key);
  // Consumes the `:` after a member name.
  ReadStatus object_colon();
  // Consumes the closing `}`.
  ReadStatus object_end();

 private:
  ReadStatus skip_number();
  ReadStatus hex_escape(std::uint32_t& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_;
};

// Reads a whole document into a value (a member given twice keeps the
// later value). Trailing whitespace is allowed, anything else after the
// value is "trailing characters".
ReadResult<Value> parse(std::string_view text);

}  // namespace brisel::json
