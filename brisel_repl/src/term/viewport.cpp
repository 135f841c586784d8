#include "brisel_repl/src/term/viewport.h"

#include <algorithm>

#include <fmt/format.h>

#include "brisel_repl/src/term/terminal.h"
#include "brisel_repl/src/term/width.h"

namespace brisel::repl::term {
namespace {

// Without a size from the terminal, the classic one.
constexpr Size kFallbackSize{80, 24};

Size usable(Size s) { return s.cols == 0 || s.rows == 0 ? kFallbackSize : s; }

}  // namespace

Result<Viewport, std::string> Viewport::create(Terminal& term) {
  BRISEL_TRY(size, term.size());
  BRISEL_TRY(pos, term.cursor_position());
  Viewport v;
  v.size_ = usable(size);
  v.top_ = std::min<std::uint16_t>(pos.row, v.size_.rows - 1);
  if (pos.col > 0) {
    // Output that did not end its line keeps its row.
    term.write("\r\n");
    v.top_ = std::min<std::uint16_t>(v.top_ + 1, v.size_.rows - 1);
  }
  return v;
}

std::vector<Viewport::Cell> Viewport::layout(std::span<const StyledSpan> spans) const {
  std::vector<Cell> cells;
  cells.reserve(size_.cols);
  bool full = false;
  for (const auto& span : spans) {
    std::string_view s = span.text;
    for (std::size_t i = 0; i < s.size() && !full;) {
      std::size_t len = grapheme_length(s, i);
      std::string_view g = s.substr(i, len);
      i += len;
      int w = grapheme_width(g);
      if (w == 0) {
        // A mark without its own column joins the character before it;
        // control characters show nothing.
        if (!cells.empty() && static_cast<unsigned char>(g[0]) >= 0x20 && g[0] != 0x7f) cells.back().text += g;
        continue;
      }
      if (cells.size() + static_cast<std::size_t>(w) > size_.cols) {
        full = true;
        break;
      }
      cells.push_back({std::string(g), span.style});
      if (w == 2) cells.push_back({"", span.style});
    }
  }
  cells.resize(size_.cols, Cell{" ", {}});
  return cells;
}

void Viewport::draw(Terminal& term, std::span<const StyledSpan> spans) {
  std::vector<Cell> next = layout(spans);
  const bool full = cells_.size() != next.size();
  if (full) {
    term.move_to(0, top_);
    term.clear_line();
  }
  std::string out;
  Style pen;
  int cursor = full ? 0 : -1;  // the column the cursor stands at, -1 unknown
  for (std::size_t c = 0; c < next.size();) {
    std::size_t w = c + 1 < next.size() && next[c + 1].text.empty() ? 2 : 1;
    bool changed = full ? next[c] != Cell{" ", {}} : false;
    for (std::size_t k = 0; k < w && !full; ++k) changed |= next[c + k] != cells_[c + k];
    if (changed) {
      if (cursor != static_cast<int>(c)) {
        term.write(out);
        out.clear();
        term.move_to(static_cast<std::uint16_t>(c), top_);
      }
      if (next[c].style != pen) {
        out += kReset;
        append_style(out, next[c].style);
        pen = next[c].style;
      }
      out += next[c].text;
      cursor = static_cast<int>(c + w);
    }
    c += w;
  }
  if (pen != Style{}) out += kReset;
  term.write(out);
  cells_ = std::move(next);
}

void Viewport::make_room(Terminal& term, std::uint16_t below) {
  const int available = std::max(0, int(size_.rows) - int(top_) - 1);
  int missing = std::min<int>(int(below) - available, top_);
  if (missing <= 0) return;
  // Line feeds on the last row scroll the screen, the viewport's text with it.
  term.move_to(0, size_.rows - 1);
  term.write(std::string(static_cast<std::size_t>(missing), '\n'));
  term.write(fmt::format("\x1b[{}A", missing));
  top_ = static_cast<std::uint16_t>(top_ - missing);
}

void Viewport::insert_above(Terminal& term, std::span<const std::string> lines) {
  term.move_to(0, top_);
  term.write("\x1b[J");
  std::size_t rows = 0;
  for (const auto& line : lines) {
    term.write(line);
    term.write("\r\n");
    std::size_t w = visible_width(line);
    rows += std::max<std::size_t>(1, (w + size_.cols - 1) / size_.cols);
  }
  top_ = static_cast<std::uint16_t>(std::min<std::size_t>(top_ + rows, size_.rows - 1));
  cells_.clear();
}

Result<void, std::string> Viewport::resize(Terminal& term, Size now) {
  now = usable(now);
  const Size old = size_;
  const CursorReport left = term.last_move();
  size_ = now;
  BRISEL_TRY(pos, term.cursor_position());
  int top = int(top_) + int(pos.row) - int(left.row);
  // A terminal that rewraps its lines at the new width splits a row wider
  // than it: the cursor then stands on a later piece of its row.
  if (now.cols < old.cols && left.col >= now.cols && pos.col == left.col % now.cols) top -= left.col / now.cols;
  top_ = static_cast<std::uint16_t>(std::clamp(top, 0, int(now.rows) - 1));
  term.move_to(0, top_);
  term.write("\x1b[J");
  cells_.clear();
  return {};
}

void Viewport::reset_to_top() {
  top_ = 0;
  cells_.clear();
}

}  // namespace brisel::repl::term
