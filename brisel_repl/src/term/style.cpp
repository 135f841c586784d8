/*
 * Appends SGR sequences for colours and text styles to the caller's string. append_style only
 * switches attributes on, so a caller that changes from one style to another writes kReset first,
 * while append_span closes what it opened itself.
 */
#include "brisel_repl/src/term/style.h"

#include <fmt/format.h>

namespace brisel::repl::term {

// fmt prints std::uint8_t as a number, not as a character: {255, 0, 16} gives
// "\x1b[38;2;255;0;16m".
void append_fg(std::string& out, Rgb c) { fmt::format_to(std::back_inserter(out), "\x1b[38;2;{};{};{}m", c.r, c.g, c.b); }

void append_style(std::string& out, const Style& style) {
  if (style.bold) out += "\x1b[1m";
  if (style.italic) out += "\x1b[3m";
  switch (style.fg.kind) {
    case Color::Kind::Default:
      break;
    case Color::Kind::Palette: {
      // Index 3 gives code 33, index 9 gives 91 (90 + 9 - 8), and index 200 needs the long form
      // 38;5;200.
      unsigned i = style.fg.index;
      if (i < 8) fmt::format_to(std::back_inserter(out), "\x1b[{}m", 30 + i);
      else if (i < 16) fmt::format_to(std::back_inserter(out), "\x1b[{}m", 90 + i - 8);
      else fmt::format_to(std::back_inserter(out), "\x1b[38;5;{}m", i);
      break;
    }
    case Color::Kind::Rgb:
      append_fg(out, style.fg.rgb);
      break;
  }
}

void append_span(std::string& out, const StyledSpan& span) {
  const bool rgb = span.style.fg.kind == Color::Kind::Rgb;
  if (!span.style.bold && span.style.fg.kind == Color::Kind::Default) {
    out += span.text;
    return;
  }
  if (span.style.bold) out += "\x1b[1m";
  if (rgb) append_fg(out, span.style.fg.rgb);
  out += span.text;
  out += kReset;
}

}  // namespace brisel::repl::term
