// One REPL session: sets the terminal up (raw mode, the inline viewport,
// bracketed paste), prints the banner, reads events until an exit is asked
// for, then prints the closing quip, saves the history and gives the
// terminal back. Runs without the Python interpreter lock.
#pragma once

#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/highlighter/highlighter.h"

namespace brisel::repl {

// BRISEL_THEME ("dark" or "light", any letter case), else the background
// number after the last ";" of COLORFGBG (below 9 dark), else dark. Null
// means the variable is not set (or not valid UTF-8).
Theme choose_theme(const char* brisel_theme, const char* colorfgbg);

// The exit status (0, or 130 after Ctrl-C on an empty input), or the
// failure's message.
Result<int, std::string> run_session();

// From then on a fatal error of the process (std::terminate) first gives
// the terminal back and writes a closing quip to standard error.
void install_fatal_error_handler();

}  // namespace brisel::repl
