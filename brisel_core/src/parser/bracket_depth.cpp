#include "brisel_core/src/parser/bracket_depth.h"

#include <cstddef>
#include <vector>

namespace brisel::parser {
namespace bracket_depth_detail {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A string literal's quote and length of its delimiter (1 or 3).
struct Quote {
  char quote = '"';
  bool triple = false;
};

class Scanner {
 public:
  Scanner(std::string_view source, std::uint32_t stop_above) : s_(source), stop_(stop_above) {}

  std::uint32_t run() {
    while (i_ < s_.size() && deepest_ <= stop_) {
      if (in_fstring_text_) {
        fstring_text();
      } else {
        code();
      }
    }
    return deepest_;
  }

 private:
  // An f-string whose interpolation is open: where its text goes on, and
  // the depth outside the interpolation's brace.
  struct Open {
    Quote quote;
    std::uint32_t depth;
  };

  bool triple_at(char q) const { return i_ + 2 < s_.size() && s_[i_] == q && s_[i_ + 1] == q && s_[i_ + 2] == q; }

  // Whether the delimiter of `q` closes at i_.
  bool closes_at(Quote q) const { return s_[i_] == q.quote && (!q.triple || triple_at(q.quote)); }

  void open() {
    ++depth_;
    if (depth_ > deepest_) deepest_ = depth_;
  }

  // Past the closing delimiter of a literal whose opening one ends at i_.
  void skip_literal(Quote q) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
      } else if (closes_at(q)) {
        i_ += q.triple ? 3 : 1;
        return;
      } else {
        ++i_;
      }
    }
  }

  // The text of the innermost f-string, up to its end or to the brace of an
  // interpolation.
  void fstring_text() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
      } else if (c == '{') {
        ++i_;
        open_.push_back({fstring_, depth_});
        open();
        in_fstring_text_ = false;
        return;
      } else if (closes_at(fstring_)) {
        i_ += fstring_.triple ? 3 : 1;
        in_fstring_text_ = false;
        return;
      } else {
        ++i_;
      }
    }
  }

  // Ends the innermost interpolation: its f-string's text goes on.
  void close_interpolation() {
    depth_ = open_.back().depth;
    fstring_ = open_.back().quote;
    open_.pop_back();
    in_fstring_text_ = true;
  }

  bool at_interpolation_level() const { return !open_.empty() && depth_ == open_.back().depth + 1; }

  void code() {
    const char c = s_[i_];
    switch (c) {
      case '#':
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        return;
      case '"':
      case '\'': {
        const Quote q{c, triple_at(c)};
        const bool prefixed = i_ > 0 && !(i_ > 1 && is_name_char(s_[i_ - 2]));
        const char prefix = i_ > 0 ? s_[i_ - 1] : '\0';
        i_ += q.triple ? 3 : 1;
        if (prefixed && (prefix == 'f' || prefix == 'F')) {
          fstring_ = q;
          in_fstring_text_ = true;
        } else {
          skip_literal(q);
        }
        return;
      }
      case '(':
      case '[':
      case '{':
        ++i_;
        open();
        return;
      case '}':
        ++i_;
        if (at_interpolation_level()) return close_interpolation();
        if (depth_ > 0) --depth_;
        return;
      case ')':
      case ']':
        ++i_;
        if (depth_ > 0) --depth_;
        return;
      case ':':
        ++i_;
        // The format suffix runs to the interpolation's brace.
        if (at_interpolation_level()) {
          while (i_ < s_.size() && s_[i_] != '}') ++i_;
        }
        return;
      default:
        ++i_;
        return;
    }
  }

  std::string_view s_;
  std::uint32_t stop_;
  std::size_t i_ = 0;
  std::uint32_t depth_ = 0;
  std::uint32_t deepest_ = 0;
  bool in_fstring_text_ = false;
  Quote fstring_;
  std::vector<Open> open_;
};

}  // namespace bracket_depth_detail

std::uint32_t bracket_depth(std::string_view source, std::uint32_t stop_above) {
  return bracket_depth_detail::Scanner(source, stop_above).run();
}

std::string bracket_depth_message(std::uint32_t limit) {
  return "brackets nested too deeply (more than " + std::to_string(limit) + " levels)";
}

}  // namespace brisel::parser
