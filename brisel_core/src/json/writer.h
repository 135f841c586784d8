// Streaming JSON writer into a byte buffer, in two layouts:
//   Minified  no whitespace at all
//   Indented  two spaces per level; each element or member on its own line,
//             "name": value with one space after the colon, and an empty
//             container written as {} or [] where it opens
// Text rules: strings escape the double quote, the backslash, \b \t \n \f \r
// and every other byte below 0x20 as \u00xx (lower-case hex); everything else
// (including / and non-ASCII) is written as is. Integers in decimal; doubles
// by the JSON float text (json/float_text.h), null when not finite. No
// trailing newline.
//
// The caller emits a well-formed sequence of calls (a value after every key,
// balanced containers); the writer does not check it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::json {

enum class Layout : std::uint8_t { Minified, Indented };

class Writer {
 public:
  Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A member name; the next call writes the member's value.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  void string(std::string_view value);

  std::string& buffer() { return out_; }

 private:
  void before_value();
  void separator();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  std::string& out_;
  Layout layout_;
  std::size_t depth_ = 0;
  bool has_element_ = false;  // whether the innermost open container has an element
  bool after_key_ = false;
};

// Appends `value` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view value);

}  // namespace brisel::json
