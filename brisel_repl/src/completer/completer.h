// Tab completion of the word before the cursor: slash commands, members
// after ".", and the session's variables, the language keywords and the
// builtins.
//
//   complete(menu, hint, line, cursor, names);
//   if (menu.active) ... menu.candidates[menu.selected] ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_repl/src/completer/completion.h"
#include "brisel_repl/src/completer/session_names.h"

namespace brisel::repl {

struct WordBeforeCursor {
  std::size_t start = 0;
  std::string_view text;  // empty when no identifier ends at the cursor
};

// The identifier that ends at byte `cursor` of `line`: ASCII letters and
// digits, "_", and non-ASCII letters and numbers.
WordBeforeCursor word_before_cursor(std::string_view line, std::size_t cursor);

// Rebuilds the menu for `line` with the cursor at byte `cursor`, and
// clears the hint.
void complete(CompletionState& menu, std::optional<std::string>& hint, std::string_view line, std::size_t cursor,
              const SessionNames& names);

// `globals` without the builtin names and the language keywords, the
// names completion offers as variables.
std::vector<std::string> variable_names_of(const std::vector<std::string>& globals);

}  // namespace brisel::repl
