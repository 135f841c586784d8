// Syntax colouring of one input line: the line is parsed with the
// language grammar and every leaf of the tree becomes a span coloured by
// its kind. The spans cover the line exactly, in order.
//
//   auto hl = Highlighter::create(Theme::Dark);
//   if (hl) for (const auto& span : hl->highlight(line)) ...
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "brisel_repl/src/term/style.h"

struct TSParser;

namespace brisel::repl {

enum class Theme { Dark, Light };

// The nine colours of a theme, by role.
struct ThemeColors {
  term::Rgb keyword;
  term::Rgb constant;  // True, False, None
  term::Rgb type_name;
  term::Rgb number;
  term::Rgb string;
  term::Rgb builtin;
  term::Rgb comment;
  term::Rgb op;
  term::Rgb punctuation;
};

ThemeColors theme_colors(Theme theme);

// The builtin functions drawn in the builtin colour.
bool is_builtin_name(std::string_view text);

class Highlighter {
 public:
  // None when the grammar cannot be set on a parser.
  static std::optional<Highlighter> create(Theme theme);

  // The spans of one line. Not reentrant: one caller at a time.
  std::vector<term::StyledSpan> highlight(std::string_view text);

  bool keyword_bold = true;
  bool constant_bold = true;
  ThemeColors colors;

 private:
  struct ParserDeleter {
    void operator()(TSParser* p) const;
  };
  explicit Highlighter(TSParser* parser, ThemeColors colors) : colors(colors), parser_(parser) {}
  std::unique_ptr<TSParser, ParserDeleter> parser_;
};

}  // namespace brisel::repl
