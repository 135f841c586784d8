// The real terminal: the controlling terminal in raw mode, read with
// poll(2) beside a self-pipe that SIGWINCH writes to. While it is open, a
// SIGTERM first gives the terminal back its modes (and shows the cursor,
// ends bracketed paste) and then acts as it did before.
#pragma once

#include <memory>
#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/term/ops.h"

namespace brisel::repl::term {

class Tty {
 public:
  // Opens the controlling terminal and switches it to raw mode. One Tty is
  // open at a time.
  static Result<std::unique_ptr<Tty>, std::string> open();

  // Restores the terminal's modes and the signal handlers; also done by
  // the destructor (an exception that leaves the session unwinds through
  // it).
  Result<void, std::string> close();
  ~Tty();

  TermOps ops();

  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

 private:
  Tty() = default;
  int fd_ = -1;
  bool open_ = false;
};

// The modes of the open Tty's terminal: `Raw`, the session's own; `Signals`,
// raw but Ctrl-C raises SIGINT (signal generation on) while the quit and
// suspend characters stay disabled, so no other key stops or dumps the
// process; `Cooked`, the modes the terminal had before the session. Applied
// at once; false when no Tty is open or the modes cannot be set.
enum class TtyMode { Raw, Signals, Cooked };
bool set_tty_mode(TtyMode mode);

// Puts the terminal of the open Tty back into its modes, shows the cursor
// and ends bracketed paste; only async-signal-safe calls, for a handler of
// a fatal error. Does nothing when no Tty is open.
void emergency_restore();

}  // namespace brisel::repl::term
