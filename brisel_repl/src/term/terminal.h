// The terminal as the REPL draws on it: buffered output with cursor moves
// and line clears, the terminal size, and input read as events.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/term/keys.h"
#include "brisel_repl/src/term/ops.h"

namespace brisel::repl::term {

class Terminal {
 public:
  explicit Terminal(TermOps ops) : ops_(ops) {}

  // Output is collected until flush().
  void write(std::string_view bytes) { out_ += bytes; }
  // Absolute cursor move to 0-based (col, row).
  void move_to(std::uint16_t col, std::uint16_t row);
  // "\x1b[2K": clears the cursor's row.
  void clear_line() { out_ += "\x1b[2K"; }
  Result<void, std::string> flush();

  Result<Size, std::string> size() { return ops_.size(ops_.self); }

  // Blocks until the next key, paste or resize. A lone ESC becomes the Esc
  // key after kEscTimeoutMs without a following byte.
  Result<Event, std::string> read_event();

  // Asks the terminal where its cursor is (flushing first); the events
  // that arrive before the answer wait for read_event().
  Result<CursorReport, std::string> cursor_position();

  // Where the last move_to put the cursor.
  CursorReport last_move() const { return last_move_; }

 private:
  // The next decoded event, reading as needed; `timeout_ms` bounds the
  // whole wait (-1: none). Nothing when it passed.
  Result<std::optional<Event>, std::string> next_event(int timeout_ms);

  TermOps ops_;
  std::string out_;
  KeyDecoder decoder_;
  std::deque<Event> pending_;
  CursorReport last_move_;
};

}  // namespace brisel::repl::term
