/*
 * Appends JSON text to a caller's string as values arrive, with no stack of open containers: a
 * depth count and two flags decide where commas, line breaks and indentation go. Values and
 * opening brackets pass through before_value first, while a key writes its own separator and sets
 * after_key_, so that its value follows on the same line.
 */
#include "brisel_core/src/json/writer.h"

#include <charconv>

#include "brisel_core/src/json/float_text.h"

namespace brisel::json {

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Unescaped bytes are copied in runs. For a"b the quote at index 1 flushes a and moves the run
    // start to 2; the append after the loop writes b.
    out.append(value.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
        break;
    }
  }
  out.append(value.data() + run, value.size() - run);
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * depth_, ' ');
}

void Writer::separator() {
  if (layout_ == Layout::Indented) {
    if (has_element_) out_.push_back(',');
    newline_indent();
  } else if (has_element_) {
    out_.push_back(',');
  }
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) separator();
}

void Writer::key(std::string_view name) {
  separator();
  append_json_string(out_, name);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  after_key_ = true;
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  ++depth_;
  has_element_ = false;
}

void Writer::close(char bracket) {
  --depth_;
  // The depth is already lowered, so the bracket lines up with the line that opened the container.
  if (layout_ == Layout::Indented && has_element_) newline_indent();
  out_.push_back(bracket);
  // The closed container is itself an element of its parent, which restores the flag that open()
  // cleared.
  has_element_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
  has_element_ = true;
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  has_element_ = true;
}

void Writer::integer(std::int64_t value) {
  before_value();
  // The longest result, -9223372036854775808, takes 20 characters, so the conversion cannot run
  // out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  has_element_ = true;
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  has_element_ = true;
}

void Writer::number(double value) {
  before_value();
  append_json_float(out_, value);
  has_element_ = true;
}

void Writer::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
  has_element_ = true;
}

}  // namespace brisel::json
