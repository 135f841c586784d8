/*
 * Finds the first error or missing node in a parse tree and formats its place in the source.
 * syntax_report() walks the tree and passes the node's start to caret_report(), which splits the
 * text into lines itself.
 */
#include "brisel_repl/src/executor/syntax_report.h"

#include <vector>

#include <fmt/format.h>
#include <tree_sitter/api.h>

namespace brisel::repl {

std::optional<std::string> syntax_report(const TSNode& root, std::string_view code) {
  // Depth first, children in order, without recursion: a deeply nested
  // input must not exhaust the stack.
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const bool error = ts_node_is_error(node);
    if (error || ts_node_is_missing(node)) {
      const TSPoint at = ts_node_start_point(node);
      const std::string message = error ? "Syntax error" : fmt::format("Missing '{}'", ts_node_type(node));
      return caret_report(message, code, at.row, at.column);
    }
    // Pushed last to first, so the first child is popped next and its whole subtree is searched
    // before its siblings.
    for (std::uint32_t i = ts_node_child_count(node); i > 0; --i) stack.push_back(ts_node_child(node, i - 1));
  }
  return std::nullopt;
}

std::string caret_report(std::string_view message, std::string_view code, std::uint32_t row, std::uint32_t column) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line: "a\n" is one line, while empty lines in between are kept.
  for (std::string_view rest = code; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string out = fmt::format("{} at line {}, column {}\n", message, row + 1, column + 1);
  if (lines.empty()) return out;
  const std::size_t first = row > 0 ? row - 1 : 0;
  const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(row) + 1, lines.size() - 1);
  for (std::size_t i = first; i <= last; ++i) {
    out += fmt::format("  {:3} | {}\n", i + 1, lines[i]);
    if (i == row) out += fmt::format("      | {}^\n", std::string(column, ' '));
  }
  return out;
}

}  // namespace brisel::repl
