#include "brisel_kiln/src/config/toml_precheck.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/common/text.h"

namespace brisel::kiln::config {

namespace {

// The library's whitespace test is answered by a table that leaves most
// code points between U+00A1 and U+FEFE out (its switch then reaches
// "unreachable"). A character it cannot classify is refused wherever the
// library would ask that question about it.
bool library_cannot_classify(char32_t c) {
  if (c <= 0xA0 || c >= 0xFEFF || c == 0x3000) return false;
  const std::uint64_t child = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
  if ((std::uint64_t{1} << child) & 0x7FFFFFFFFFFFF75Eull) return false;  // answered "no"
  return child != 5 && child != 7;  // the two groups the switch answers
}

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

enum class Want { Key, Separator, RestOfLine };

struct Frame {
  char kind;          // 't' the top level, '[' an array, '{' an inline table
  Want want;
  std::size_t depth;  // levels of tables and values above this one
};

class Precheck {
 public:
  explicit Precheck(std::string_view text) : s_(text) {}

  std::optional<std::string> run() {
    stack_.push_back(Frame{'t', Want::Key, 0});
    while (!stopped_) {
      if (i_ >= s_.size()) break;
      Frame& f = stack_.back();
      switch (f.kind) {
        case 't': top_step(); break;
        case '[': array_step(); break;
        default: table_step(); break;
      }
    }
    return refusal_;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Frame> stack_;
  std::size_t header_depth_ = 0;
  bool stopped_ = false;
  std::optional<std::string> refusal_;

  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool ascii_here() const { return static_cast<unsigned char>(peek()) < 0x80; }

  // "(line L, column C)" of byte offset `at`, columns counted in characters.
  std::string where(std::size_t at) const {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
      const unsigned char b = static_cast<unsigned char>(s_[k]);
      if (b == '\n') {
        ++line;
        column = 1;
      } else if ((b & 0xC0) != 0x80) {
        ++column;
      }
    }
    return fmt::format("(line {}, column {})", line, column);
  }

  void refuse(std::string what, std::size_t at) {
    if (!refusal_) refusal_ = fmt::format("{} {}", what, where(at));
    stopped_ = true;
  }

  // The text stops following TOML's shape at an ASCII character: the
  // library stops there too with its own description, having asked nothing
  // about what lies behind it.
  void hand_over() { stopped_ = true; }

  // A place where only ASCII may stand (outside strings and comments): a
  // character that is not is refused (TOML allows none there), an
  // unexpected ASCII one is left to the library.
  void unexpected() {
    if (ascii_here()) return hand_over();
    std::size_t k = i_;
    const char32_t c = next_code_point(s_, k);
    refuse(fmt::format("unexpected character U+{:04X}", static_cast<std::uint32_t>(c)), i_);
  }

  void skip_spaces() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
  }

  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

  void skip_newline() { i_ += peek() == '\r' ? 2 : 1; }

  void skip_comment() {
    while (!at_end() && !at_newline()) ++i_;
  }

  // Spaces, line breaks and comments, as arrays allow them between values.
  void skip_blank_lines() {
    for (;;) {
      skip_spaces();
      if (at_newline()) {
        skip_newline();
      } else if (peek() == '#') {
        skip_comment();
      } else {
        return;
      }
    }
  }

  bool at_string() const { return peek() == '"' || peek() == '\''; }

  std::size_t quote_run(char q) const {
    std::size_t n = 0;
    while (i_ + n < s_.size() && s_[i_ + n] == q) ++n;
    return n;
  }

  // A key, its parts counted into `depth`; false when the scan stopped.
  bool key(std::size_t& depth) {
    std::size_t parts = 0;
    for (;;) {
      skip_spaces();
      if (at_string()) {
        if (quote_run(peek()) >= 3) {
          refuse("multi-line strings are not allowed in keys", i_);
          return false;
        }
        if (!string()) return false;
      } else if (is_bare_key_char(peek())) {
        while (is_bare_key_char(peek())) ++i_;
      } else {
        if (at_end() || ascii_here()) {
          refuse(at_end() ? std::string("expected a key, saw the end of the text")
                          : fmt::format("expected a key, saw '{}'", peek() == '\n' ? std::string("\\n")
                                                                                  : std::string(1, peek())),
                 i_);
        } else {
          unexpected();
        }
        return false;
      }
      if (++parts > kTomlMaxKeyParts) {
        refuse(fmt::format("a key of more than {} parts", kTomlMaxKeyParts), i_);
        return false;
      }
      if (++depth > kTomlMaxDepth) {
        refuse(fmt::format("tables and values nested more than {} levels deep", kTomlMaxDepth), i_);
        return false;
      }
      skip_spaces();
      if (peek() != '.') return true;
      ++i_;
    }
  }

  // A string at its opening quote; false when the scan stopped.
  bool string() {
    const char q = peek();
    const bool multi = quote_run(q) >= 3;
    i_ += multi ? 3 : 1;
    for (;;) {
      if (at_end()) {
        hand_over();
        return false;
      }
      const char c = peek();
      if (c == q) {
        if (!multi) {
          ++i_;
          return true;
        }
        const std::size_t run = quote_run(q);
        i_ += run;
        if (run >= 3) return true;
        continue;
      }
      if (!multi && (c == '\n' || c == '\r')) {
        hand_over();
        return false;
      }
      if (c == '\\' && q == '"') {
        ++i_;
        if (multi && !at_end() && !ascii_here()) {
          refuse("unknown escape sequence", i_ - 1);
          return false;
        }
        if (multi && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
          // A line-ending backslash: the library asks of the first character
          // behind the trimmed white space whether it is white space.
          while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
          std::size_t k = i_;
          if (!at_end() && library_cannot_classify(next_code_point(s_, k))) {
            refuse("a non-ASCII character right after a line-ending backslash", i_);
            return false;
          }
          continue;
        }
        if (!at_end()) next_code_point(s_, i_);
        continue;
      }
      next_code_point(s_, i_);
    }
  }

  // A value at its first character, `depth` levels down; an array or an
  // inline table becomes a frame, its parent waiting for a separator.
  void value(std::size_t depth) {
    stack_.back().want = stack_.back().kind == 't' ? Want::RestOfLine : Want::Separator;
    if (at_string()) {
      string();
      return;
    }
    if (peek() == '[' || peek() == '{') {
      if (depth + 1 > kTomlMaxDepth) {
        return refuse(fmt::format("tables and values nested more than {} levels deep", kTomlMaxDepth), i_);
      }
      stack_.push_back(Frame{peek(), Want::Key, depth + 1});  // Key: a value, in an array
      ++i_;
      return;
    }
    // The library asserts that a value does not start with what ends one.
    if (peek() == '}' || peek() == ',' || peek() == ']') {
      return refuse(fmt::format("expected a value, saw '{}'", peek()), i_);
    }
    // Any other value runs, as the library reads it, to what ends a value.
    auto ends_value = [&](std::size_t ahead) {
      const char c = peek(ahead);
      return i_ + ahead >= s_.size() || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ']' ||
             c == '}' || c == ',' || c == '#';
    };
    auto digit = [&](std::size_t ahead) { return peek(ahead) >= '0' && peek(ahead) <= '9'; };
    std::string kept;  // the run without its underscores, as the library keeps it
    while (!ends_value(0)) {
      if (!ascii_here()) return unexpected();
      if (peek() != '_') kept.push_back(peek());
      ++i_;
    }
    // A date and a time joined by a space are one value: after ten
    // characters shaped like a date, the library takes the space and a
    // digit, and asserts that no end of a value follows that digit.
    const bool date_shaped = kept.size() == 10 && kept[4] == '-' && kept[7] == '-' && digit_char(kept[0]);
    if (date_shaped && peek() == ' ' && digit(1)) {
      if (i_ + 2 < s_.size() && ends_value(2)) return refuse("expected a time after the date", i_ + 1);
      i_ += 2;
      while (!ends_value(0)) {
        if (!ascii_here()) return unexpected();
        ++i_;
      }
    }
  }

  static bool digit_char(char c) { return c >= '0' && c <= '9'; }

  void top_step() {
    Frame& f = stack_.back();
    skip_spaces();
    if (at_end()) return;
    if (at_newline()) {
      skip_newline();
      f.want = Want::Key;
      return;
    }
    if (peek() == '#') return skip_comment();
    if (f.want == Want::RestOfLine) return unexpected();
    if (peek() == '[') {
      ++i_;
      if (peek() == '[') ++i_;
      std::size_t depth = 0;
      if (!key(depth)) return;
      header_depth_ = depth;
      skip_spaces();
      if (peek() != ']') return unexpected();
      ++i_;
      if (peek() == ']') ++i_;
      f.want = Want::RestOfLine;
      return;
    }
    std::size_t depth = header_depth_;
    if (!key(depth)) return;
    skip_spaces();
    if (peek() != '=') return unexpected();
    ++i_;
    skip_spaces();
    value(depth);
  }

  // Closes the innermost array or inline table; its parent has its value.
  void close() {
    ++i_;
    stack_.pop_back();
  }

  // What an array's and an inline table's steps share: blank lines, the
  // closing bracket, the separator between items. True when it took the
  // step; false when the next item (a value, or a key and its value) is due.
  bool container_step(char closer) {
    Frame& f = stack_.back();
    skip_blank_lines();
    if (at_end()) return true;
    if (peek() == closer) {
      close();
      return true;
    }
    if (f.want != Want::Separator) return false;
    if (peek() != ',') {
      unexpected();
    } else {
      ++i_;
      f.want = Want::Key;
    }
    return true;
  }

  void array_step() {
    if (!container_step(']')) value(stack_.back().depth);
  }

  void table_step() {
    if (container_step('}')) return;
    std::size_t depth = stack_.back().depth;
    if (!key(depth)) return;
    skip_spaces();
    if (peek() != '=') return unexpected();
    ++i_;
    skip_spaces();
    value(depth);
  }
};

}  // namespace

std::optional<std::string> toml_precheck(std::string_view text) {
  // The library reads the byte-order mark as nothing.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Precheck(text).run();
}

}  // namespace brisel::kiln::config
