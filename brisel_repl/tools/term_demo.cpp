// brisel_term_demo: the least program that runs the terminal layer the way
// the REPL does, for trying it in a real terminal.
//
//   typing       edits one line behind the prompt
//   Tab          opens a menu of twelve candidates; Up, Down, Shift-Tab
//                move through it, Esc closes it, Enter takes the selection
//   Enter        prints the line above the input; the line "throw" throws
//                an exception out of the session instead
//   paste        prints "paste: " and the pasted text with \r and \n shown
//   Ctrl-D       ends the program normally
//
// The terminal is given back its modes on every way out: the normal end,
// an exception, and SIGTERM.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/common/text.h"
#include "brisel_repl/src/app/completion_menu.h"
#include "brisel_repl/src/term/terminal.h"
#include "brisel_repl/src/term/tty.h"
#include "brisel_repl/src/term/viewport.h"
#include "brisel_repl/src/term/width.h"

namespace {

using namespace brisel::repl;
using brisel::Result;

constexpr std::string_view kPrompt = "\xe2\x96\xb8 ";  // "▸ "
constexpr term::Rgb kPromptColor{0x00, 0x9f, 0x9b};

struct Demo {
  term::Terminal& term;
  term::Viewport view;
  std::string line;
  CompletionState menu;
  std::uint32_t below = 0;  // rows the last frame drew below the input row
  bool done = false;
};

Result<void, std::string> frame(Demo& d) {
  d.term.write("\x1b[?25l\x1b[0m");
  BRISEL_TRY(size, d.term.size());
  if (size != d.view.size()) BRISEL_TRY_VOID(d.view.resize(d.term, size));
  term::StyledSpan spans[] = {{std::string(kPrompt), {term::Color::true_color(kPromptColor)}}, {d.line, {}}};
  d.view.draw(d.term, spans);
  d.view.make_room(d.term, menu_rows_needed(d.menu));
  const std::uint16_t top = d.view.top();
  std::uint16_t drawn = draw_completion_menu(d.term, d.menu, top + 1, d.view.size());
  clear_stale_rows(d.term, top, drawn, d.below, d.view.size());
  d.below = drawn;
  const auto col = term::display_width(kPrompt) + term::display_width(d.line);
  d.term.move_to(static_cast<std::uint16_t>(std::min<std::size_t>(col, d.view.size().cols - 1)), top);
  d.term.write("\x1b[?25h");
  return d.term.flush();
}

void print_above(Demo& d, std::string text) {
  std::vector<std::string> lines{std::move(text)};
  d.view.insert_above(d.term, lines);
}

void close_menu(Demo& d) { d.menu = {}; }

void open_menu(Demo& d) {
  d.menu.candidates.clear();
  for (int i = 1; i <= 12; ++i) d.menu.candidates.push_back({fmt::format("item{:02}", i), "variable", 0, 0});
  d.menu.selected = 0;
  d.menu.active = true;
}

void on_key(Demo& d, const term::Key& k) {
  const std::size_t n = d.menu.candidates.size();
  using term::KeyCode;
  if (k.code == KeyCode::Char && k.mods == term::kControl) {
    if (k.ch == 'd') d.done = true;
    return;
  }
  switch (k.code) {
    case KeyCode::Char:
      if ((k.mods & ~term::kShift) == 0) brisel::append_utf8(d.line, static_cast<std::uint32_t>(k.ch));
      break;
    case KeyCode::Backspace:
      while (!d.line.empty() && (static_cast<unsigned char>(d.line.back()) & 0xc0) == 0x80) d.line.pop_back();
      if (!d.line.empty()) d.line.pop_back();
      break;
    case KeyCode::Tab:
      if (d.menu.active) {
        d.line = d.menu.candidates[d.menu.selected].text;
        close_menu(d);
      } else {
        open_menu(d);
      }
      break;
    case KeyCode::Up:
    case KeyCode::BackTab:
      if (d.menu.active && n) d.menu.selected = d.menu.selected == 0 ? n - 1 : d.menu.selected - 1;
      break;
    case KeyCode::Down:
      if (d.menu.active && n) d.menu.selected = (d.menu.selected + 1) % n;
      break;
    case KeyCode::Esc:
      close_menu(d);
      break;
    case KeyCode::Enter:
      if (d.menu.active) {
        d.line = d.menu.candidates[d.menu.selected].text;
        close_menu(d);
        break;
      }
      if (d.line == "throw") throw std::runtime_error("thrown inside the session");
      print_above(d, fmt::format("\x1b[38;2;0;159;155m{}\x1b[0m{}", kPrompt, d.line));
      d.line.clear();
      break;
    default:
      break;
  }
}

std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

Result<void, std::string> session(term::Tty& tty) {
  term::Terminal term(tty.ops());
  BRISEL_TRY(view, term::Viewport::create(term));
  Demo d{term, std::move(view), {}, {}, 0, false};
  term.write("\x1b[?2004h");
  while (!d.done) {
    BRISEL_TRY_VOID(frame(d));
    BRISEL_TRY(ev, term.read_event());
    if (auto* k = std::get_if<term::Key>(&ev)) on_key(d, *k);
    else if (auto* p = std::get_if<term::Paste>(&ev)) print_above(d, "paste: " + shown(p->text));
  }
  // Leave the input row and what was below it as the last output.
  d.menu = {};
  BRISEL_TRY_VOID(frame(d));
  term.write("\r\n\x1b[?2004l");
  return term.flush();
}

}  // namespace

int main() {
  try {
    auto tty = term::Tty::open();
    if (!tty) {
      std::fprintf(stderr, "Failed to enable raw mode: %s\n", tty.error().c_str());
      return 1;
    }
    auto run = session(**tty);
    auto closed = (*tty)->close();
    if (!run) {
      std::fprintf(stderr, "error: %s\n", run.error().c_str());
      return 1;
    }
    if (!closed) {
      std::fprintf(stderr, "Failed to disable raw mode: %s\n", closed.error().c_str());
      return 1;
    }
    std::printf("bye\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    return 3;
  }
}
