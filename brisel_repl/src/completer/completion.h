// One completion candidate and the state of the completion menu.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::repl {

struct Completion {
  std::string text;       // replaces the bytes start..end of the current line
  std::string_view kind;  // "command", "variable", "keyword", "builtin" or "method"
  std::size_t start = 0;
  std::size_t end = 0;    // the cursor's column when the list was built
};

struct CompletionState {
  std::vector<Completion> candidates;
  std::size_t selected = 0;  // 0 after every rebuild
  bool active = false;       // the menu is shown
};

}  // namespace brisel::repl
