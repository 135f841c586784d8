// Colours and styled text, written as SGR escape sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::repl::term {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A foreground colour: the terminal's own, one of its palette, or 24-bit.
struct Color {
  enum class Kind : std::uint8_t { Default, Palette, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t index = 0;  // Palette
  Rgb rgb;                 // Rgb

  static Color palette(std::uint8_t i) { return {Kind::Palette, i, {}}; }
  static Color true_color(Rgb c) { return {Kind::Rgb, 0, c}; }
  friend bool operator==(const Color&, const Color&) = default;
};

struct Style {
  Color fg;
  bool bold = false;
  bool italic = false;
  friend bool operator==(const Style&, const Style&) = default;
};

// Text with an optional foreground colour and bold flag, as the
// highlighter makes it.
struct StyledSpan {
  std::string text;
  Style style;
};

// "\x1b[38;2;{r};{g};{b}m".
void append_fg(std::string& out, Rgb c);

// The SGR sequences that turn the default style into `style` (nothing for
// the default style).
void append_style(std::string& out, const Style& style);

// A span as the rows below the viewport write it: the bare text when it
// has neither a colour nor bold; otherwise "\x1b[1m" when bold, the
// foreground sequence when the colour is 24-bit (others are not written),
// the text and "\x1b[0m".
void append_span(std::string& out, const StyledSpan& span);

inline constexpr std::string_view kReset = "\x1b[0m";

}  // namespace brisel::repl::term
