/*
 * Turns texts into whole terminal lines and inserts them above the inline viewport. The printers
 * that take a text split it with split_output_lines, style the lines where needed and end in
 * print_lines, the one place here that touches the screen. print_value only picks a colour from
 * the result's kind and hands over to print_colored or print_plain.
 */
#include "brisel_repl/src/app/output.h"

namespace brisel::repl {

// "a\r\n\nb" gives "a", "" and "b", so blank lines inside the text are kept. A carriage return at
// the end of an unterminated last line stays.
std::vector<std::string> split_output_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

void print_lines(ReplApp& app, std::span<const std::string> lines) {
  if (lines.empty()) return;
  app.screen.view.insert_above(app.screen.term, lines);
}

void print_plain(ReplApp& app, std::string_view text) { print_lines(app, split_output_lines(text)); }

void print_colored(ReplApp& app, term::Rgb colour, std::string_view text) {
  std::vector<std::string> lines = split_output_lines(text);
  // Colour and reset are put on each line separately, so no line relies on the styling of the one
  // before it.
  for (auto& line : lines) {
    std::string styled;
    term::append_fg(styled, colour);
    styled += line;
    styled += term::kReset;
    line = std::move(styled);
  }
  print_lines(app, lines);
}

void print_error(ReplApp& app, term::Rgb colour, std::string_view text) {
  std::vector<std::string> lines = split_output_lines(text);
  for (auto& line : lines) {
    std::string styled;
    term::append_fg(styled, colour);
    styled += "Error: ";
    styled += line;
    styled += term::kReset;
    line = std::move(styled);
  }
  print_lines(app, lines);
}

void print_value(ReplApp& app, std::string_view text, ResultKind kind) {
  if (!app.highlighter) return print_plain(app, text);
  const ThemeColors& c = app.highlighter->colors;
  switch (kind) {
    case ResultKind::Int:
    case ResultKind::Float: return print_colored(app, c.number, text);
    case ResultKind::Bool: return print_colored(app, c.constant, text);
    case ResultKind::Str: return print_colored(app, c.string, text);
    default: return print_plain(app, text);
  }
}

}  // namespace brisel::repl
