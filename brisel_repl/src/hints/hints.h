// The inline hint: grey text after the cursor that Right accepts. It
// completes a call's remaining parameters, a block keyword's shape, or a
// builtin's or a global's name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::repl {

class InputBuffer;

// What a hint is asked for: the open call `name` after `commas` commas, a
// keyword being typed, or a name being typed.
struct HintQuery {
  enum class Kind { Call, Keyword, Name };
  Kind kind;
  std::string_view word;
  std::size_t commas = 0;
};

std::optional<std::string> signature_hint(const HintQuery& query, const std::vector<std::string>& global_names);

// The hint for `line` with the cursor at byte `cursor`; none while the
// menu is open, the cursor is inside the line, or the line is empty.
std::optional<std::string> compute_hint(std::string_view line, std::size_t cursor, bool menu_active,
                                        const std::vector<std::string>& global_names);

// Appends the hint to the current line and puts the cursor at its end.
void accept_hint(InputBuffer& buffer, const std::optional<std::string>& hint);

}  // namespace brisel::repl
