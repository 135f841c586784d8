// The report of the first syntax error of an input: the message with its
// line and column, then the source lines around it with a caret under the
// column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct TSNode;

namespace brisel::repl {

// Nothing when the tree under `root` holds no error or missing node;
// otherwise the report of the first one, depth first ("Syntax error" or
// "Missing '{kind}'").
std::optional<std::string> syntax_report(const TSNode& root, std::string_view code);

// `message` at zero-based `row` and byte `column` of `code`:
//   "{message} at line {row+1}, column {column+1}\n", then the lines from
//   row-1 to row+1 as "  {n:3} | {line}\n" and, below line `row`, a caret
//   line "      | {column spaces}^\n".
std::string caret_report(std::string_view message, std::string_view code, std::uint32_t row, std::uint32_t column);

}  // namespace brisel::repl
