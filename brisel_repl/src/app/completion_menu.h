// The completion menu below the input: a window of at most eight
// candidates around the selected one, with a counter row when there are
// more.
#pragma once

#include <cstdint>
#include <string>

#include "brisel_repl/src/completer/completion.h"
#include "brisel_repl/src/term/ops.h"

namespace brisel::repl {

namespace term {
class Terminal;
}

// Rows the menu takes: min(n, 8), plus the counter row when n > 8; none
// when it is closed or empty.
std::uint16_t menu_rows_needed(const CompletionState& menu);

// One candidate's row: the text cut and padded to 39 minus the kind word's
// length, then the kind word in grey; the selected row on the selection
// background in bold.
std::string menu_row(const Completion& candidate, bool selected);

// Draws the menu from `first_row` down at column 2, each row cleared first,
// and gives the rows drawn. Nothing is drawn past the screen's width or
// below its last row (on a screen too short for the menu).
std::uint16_t draw_completion_menu(term::Terminal& term, const CompletionState& menu, std::uint16_t first_row,
                                   term::Size screen);

// The rows the last frame drew below the first input row and this one did
// not are cleared: rows top + now + 1 to top + before, those on the screen.
void clear_stale_rows(term::Terminal& term, std::uint16_t top, std::uint32_t now, std::uint32_t before,
                      term::Size screen);

}  // namespace brisel::repl
