/*
 * Draws the completion list as terminal rows. menu_rows_needed tells how many rows the list wants,
 * draw_completion_menu writes a window of candidates through menu_row and returns the rows it
 * used, and clear_stale_rows wipes what a taller earlier drawing left. No state is kept here, so
 * the caller must remember the earlier height.
 */
#include "brisel_repl/src/app/completion_menu.h"

#include <algorithm>

#include <fmt/format.h>

#include "brisel_repl/src/term/terminal.h"
#include "brisel_repl/src/term/width.h"

namespace brisel::repl {
namespace {

constexpr std::size_t kMaxVisible = 8;
constexpr std::size_t kRowText = 39;  // text, padding and kind word together
constexpr std::uint16_t kMenuColumn = 2;
constexpr std::string_view kSelection = "\x1b[48;2;60;60;80m";

// The start of the character that byte `cut` falls in.
std::size_t char_boundary(std::string_view s, std::size_t cut) {
  while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
  return cut;
}

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

}  // namespace

std::uint16_t menu_rows_needed(const CompletionState& menu) {
  const std::size_t n = menu.active ? menu.candidates.size() : 0;
  // 12 candidates take 9 rows, 8 for the window and 1 for the counter; 8 candidates take 8.
  return static_cast<std::uint16_t>(std::min(n, kMaxVisible) + (n > kMaxVisible ? 1 : 0));
}

std::string menu_row(const Completion& candidate, bool selected) {
  const std::string_view kind = candidate.kind;
  // A kind of 8 bytes leaves 31 for the text, and a text of 5 letters is then padded with 26
  // spaces.
  const std::size_t width = kind.size() < kRowText ? kRowText - kind.size() : 0;
  std::string_view text = candidate.text;
  if (text.size() > width) text = text.substr(0, char_boundary(text, width));
  std::string row;
  if (selected) {
    row += kSelection;
    row += "\x1b[1m";
  }
  row += ' ';
  row += text;
  row.append(width - std::min(width, code_points(text)), ' ');
  row += " \x1b[90m";
  row += kind;
  row += "\x1b[0m";
  return row;
}

std::uint16_t draw_completion_menu(term::Terminal& term, const CompletionState& menu, std::uint16_t first_row,
                                   term::Size screen) {
  const std::size_t n = menu.candidates.size();
  if (!menu.active || n == 0) return 0;
  const std::size_t visible = std::min(n, kMaxVisible);
  // Scrolls just far enough to keep the selection visible: with 12 candidates and index 10
  // selected, indexes 3 to 10 show and the counter says 11/12. `selected` must be below n, or the
  // indexing runs past the end.
  const std::size_t first = menu.selected < visible ? 0 : menu.selected - visible + 1;
  const std::size_t room = screen.cols > kMenuColumn ? screen.cols - kMenuColumn : 0;
  std::uint16_t row = first_row;
  auto put = [&](const std::string& text) {
    if (row >= screen.rows) return;
    term.move_to(kMenuColumn, row);
    term.clear_line();
    term.write(term::clip_to_width(text, room));
    ++row;
  };
  for (std::size_t k = 0; k < visible; ++k) put(menu_row(menu.candidates[first + k], first + k == menu.selected));
  if (n > kMaxVisible) put(fmt::format("\x1b[90m ({}/{})\x1b[0m", first + visible, n));
  return static_cast<std::uint16_t>(row - first_row);
}

void clear_stale_rows(term::Terminal& term, std::uint16_t top, std::uint32_t now, std::uint32_t before,
                      term::Size screen) {
  // With top 5, now 3 and before 6 this clears rows 9, 10 and 11; row `top` itself is never
  // touched.
  for (std::uint32_t r = top + now + 1; r <= top + before && r < screen.rows; ++r) {
    term.move_to(0, static_cast<std::uint16_t>(r));
    term.clear_line();
  }
}

}  // namespace brisel::repl
