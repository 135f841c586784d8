// Keys and pastes of the session loop, in three modes tested in order: the
// settings panel while it is visible, reverse history search while it is
// active, normal editing otherwise. Enter continues an unfinished input
// with automatic indentation or submits it.
#pragma once

#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/app/repl_app.h"
#include "brisel_repl/src/term/keys.h"

namespace brisel::repl {

// Fails only when writing to the terminal fails.
Result<void, std::string> handle_key(ReplApp& app, const term::Key& key);
void handle_paste(ReplApp& app, std::string_view text);

// Clears, records, echoes and runs (or dispatches as a command) the input.
Result<void, std::string> submit_input(ReplApp& app);

// The names completion and hints offer, from the executor's globals.
void refresh_completion_data(ReplApp& app);

// The echo of a submitted input: its first line behind the prompt, every
// further one behind blanks as wide as the continuation prompt.
std::vector<std::string> echo_lines(ReplApp& app, std::string_view text);

}  // namespace brisel::repl
