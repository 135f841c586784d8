// What the REPL shows outside its input area: lines inserted above the
// inline viewport, so that they stay in the terminal's scroll-back. Each
// text is split at its line feeds (a carriage return before one dropped,
// no empty last line after a final one; an empty text prints nothing).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_repl/src/app/repl_app.h"
#include "brisel_repl/src/executor/executor.h"

namespace brisel::repl {

std::vector<std::string> split_output_lines(std::string_view text);

// Lines that are already styled.
void print_lines(ReplApp& app, std::span<const std::string> lines);
void print_plain(ReplApp& app, std::string_view text);
void print_colored(ReplApp& app, term::Rgb colour, std::string_view text);
// Each line as "Error: {}" in `colour`.
void print_error(ReplApp& app, term::Rgb colour, std::string_view text);
// In the highlighter's colour for numbers, booleans or strings; other
// kinds, and every kind without a highlighter, plain.
void print_value(ReplApp& app, std::string_view text, ResultKind kind);

}  // namespace brisel::repl
