// The slash commands: a submitted input that begins with "/" names one of
// the command table (by name or alias, letter case kept) and its
// arguments. Every command reports its own problems as printed lines.
#pragma once

#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/app/repl_app.h"

namespace brisel::repl {

// `text` is the trimmed input with its "/". Fails only when /clear cannot
// write to the terminal.
Result<void, std::string> run_command(ReplApp& app, std::string_view text);

// The /help text.
std::string help_text();

// /time: runs the expression 10 times to warm up, once to choose the count,
// then that many times, and prints the timings.
void time_command(ReplApp& app, const std::string& expression);

}  // namespace brisel::repl
