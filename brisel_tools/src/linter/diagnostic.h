// The linter's finding and how serious it is, as every rule fills them in
// and every caller reads them.
//
//   Diagnostic d = make_diagnostic("W101", "Trailing whitespace", 3, 5);
//   diagnostic_text(d)   // "3:5: warning [W101]: Trailing whitespace"
//
// Lines and columns are 1-based. Columns of syntax-tree rules count bytes;
// findings made from IR positions count characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/mapped_blocks.h"

namespace brisel::tools {

enum class Severity : std::uint8_t { Error = 0, Warning = 1, Info = 2, Hint = 3 };

// "ERROR", "WARNING", "INFO", "HINT".
std::string_view severity_name(Severity s);
// "error", "warning", "info", "hint": the form the finding's text uses.
std::string_view severity_word(Severity s);

struct Diagnostic {
  std::string code;  // four characters, such as "W101"
  std::string message;
  Severity severity = Severity::Error;
  std::size_t line = 1;
  std::size_t column = 1;
  std::optional<std::size_t> end_line;
  std::optional<std::size_t> end_column;
  std::optional<std::string> source_line;  // the text of `line`, without its line break
  std::optional<std::string> suggestion;   // a replacement or advice
};

// A list of findings; mapped when large (common/mapped_blocks.h), as a
// large text's run makes several of them on several threads.
using Findings = MappedVector<Diagnostic>;

// A finding of `code` with the severity the code table gives it.
Diagnostic make_diagnostic(std::string_view code, std::string message, std::size_t line, std::size_t column);

// "{location}: {severity word} [{code}]: {message}", the location being
// "line:column", or "line:column-end_line:end_column" when both ends are
// present.
std::string diagnostic_text(const Diagnostic& d);

// Orders by line, then column; findings at one position keep their order.
void sort_by_position(Findings& diagnostics);

}  // namespace brisel::tools
