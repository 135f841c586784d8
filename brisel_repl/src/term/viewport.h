// The inline viewport: one row of the normal screen, at the bottom of the
// output so far, that holds the first row of the input. Its row is redrawn
// by cell differences; text printed above it pushes it down (or scrolls the
// screen when it sits on the last row), and it moves up when the rows
// drawn below it need room.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/term/ops.h"
#include "brisel_repl/src/term/style.h"

namespace brisel::repl::term {

class Terminal;

class Viewport {
 public:
  // A viewport at the cursor's row (the next row when the cursor is not at
  // its start).
  static Result<Viewport, std::string> create(Terminal& term);

  std::uint16_t top() const { return top_; }
  Size size() const { return size_; }

  // Draws the row: only the cells that differ from the last drawing are
  // written. Text past the terminal's width is cut off.
  void draw(Terminal& term, std::span<const StyledSpan> spans);

  // Makes `below` rows free below the viewport: when the screen ends
  // sooner, it scrolls up by the missing rows and the viewport moves up
  // with its text.
  void make_room(Terminal& term, std::uint16_t below);

  // Prints lines (already styled) above the viewport; the viewport and
  // everything below it are cleared and drawn anew by the next frame.
  void insert_above(Terminal& term, std::span<const std::string> lines);

  // The terminal has a new size: finds the viewport's row again (the
  // terminal may have moved or rewrapped its text) and clears it and the
  // rows below for a full redraw.
  Result<void, std::string> resize(Terminal& term, Size now);

  // After the screen was cleared: the viewport is at the top row, blank.
  void reset_to_top();

 private:
  struct Cell {
    std::string text;  // a grapheme, "" for the second column of a wide one
    Style style;
    friend bool operator==(const Cell&, const Cell&) = default;
  };

  std::vector<Cell> layout(std::span<const StyledSpan> spans) const;

  std::uint16_t top_ = 0;
  Size size_;
  std::vector<Cell> cells_;  // what the row shows now; empty: unknown
};

}  // namespace brisel::repl::term
