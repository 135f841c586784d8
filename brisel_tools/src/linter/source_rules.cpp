#include "brisel_tools/src/linter/source_rules.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/common/text.h"
#include "brisel_core/src/parser/transform.h"
#include "brisel_core/src/parser/utils.h"
#include "brisel_tools/src/errors.h"
#include "brisel_tools/src/linter/nodes.h"
#include "brisel_tools/src/pretty/mod.h"

namespace brisel::tools {
namespace source_rules_detail {

// An unsigned decimal: an optional "+", then digits only, within range.
std::optional<std::size_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// `line` without its trailing Unicode white space.
std::string_view without_trailing_whitespace(std::string_view line) {
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_unicode_whitespace(next_code_point(line, i))) end = i;
  }
  return line.substr(0, end);
}

// The text the formatter makes of `source` with its default settings (indent
// 4, line length 120, alignment on), or nothing when it fails. The layout
// rules compare against it. The formatter works on the linter's own tree,
// unless a "#!" line, which the formatter sets aside, makes it parse the
// rest on its own.
std::optional<std::string> formatted_text(std::string_view source, const TSNode* root) {
  if (root && !source.starts_with("#!")) return pretty::format_tree(source, *root, pretty::FormatConfig{});
  auto formatted = pretty::format_code(source, pretty::FormatConfig{});
  if (!formatted) return std::nullopt;
  return std::move(*formatted);
}

}  // namespace source_rules_detail

std::pair<std::size_t, std::size_t> syntax_error_position(std::string_view report) {
  const std::size_t at = report.find("at line ");
  if (at == std::string_view::npos) return {1, 1};
  const std::string_view rest = report.substr(at + 8);
  const std::size_t sep = rest.find(", column ");
  if (sep == std::string_view::npos) return {1, 1};
  std::string_view column = rest.substr(sep + 9);
  while (!column.empty() && (column.back() < '0' || column.back() > '9')) column.remove_suffix(1);
  return {source_rules_detail::read_unsigned(rest.substr(0, sep)).value_or(1),
          source_rules_detail::read_unsigned(column).value_or(1)};
}

std::optional<std::string> too_deep_report(TSNode root) {
  // Nearly every tree is told apart by the records' bound; a deeper one is
  // walked depth first with the runtime's cursor (no stack of our own, none
  // of the native one) to its first node past the depth.
  if (!parser::tree_records_may_pass(root, parser::kMaxIrDepth - 1)) return std::nullopt;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::size_t depth = 0;
  std::optional<std::string> report;
  for (;;) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      if (++depth > parser::kMaxIrDepth) {
        const TSPoint at = ts_node_start_point(ts_tree_cursor_current_node(&cursor));
        report = std::string(parser::kNestedTooDeeply) + " at line " + std::to_string(at.row + 1) + ", column " +
                 std::to_string(at.column + 1);
        break;
      }
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (depth == 0 || !ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return std::nullopt;
      }
      --depth;
    }
  }
  ts_tree_cursor_delete(&cursor);
  return report;
}

std::variant<SyntaxTree, Diagnostic> check_syntax(std::string_view source, const SourceLines& lines) {
  const TSLanguage* language = tree_sitter_brisel();
  if (!language_version_supported(language)) {
    return make_diagnostic("E100",
                           "Incompatible language version " + std::to_string(ts_language_abi_version(language)) +
                               ". Expected minimum " + std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) +
                               ", maximum " + std::to_string(TREE_SITTER_LANGUAGE_VERSION),
                           1, 1);
  }
  std::optional<SyntaxTree> tree = parse_source(source);
  if (!tree) return make_diagnostic("E100", "Parse failed", 1, 1);
  std::optional<std::string> report = syntax_error_message(tree->root(), source);
  if (!report) report = too_deep_report(tree->root());
  if (!report) return std::move(*tree);
  const auto [line, column] = syntax_error_position(*report);
  Diagnostic d = make_diagnostic("E100", std::move(*report), line, column);
  if (line >= 1 && line <= lines.size()) d.source_line = std::string(lines[line - 1]);
  return d;
}

void add_layout_findings(LintContext& cx, std::string_view formatted) {
  // The formatter makes a single line feed of the empty text; a text
  // without lines has no layout to fault (and no line to place W102 on).
  if (formatted == cx.source || cx.lines.empty()) return;
  const SourceLines target = split_source_lines(formatted);
  const std::size_t common = std::min(cx.lines.size(), target.size());
  // The findings' array is taken at its size: an unformatted file has a
  // finding on most of its lines, and an array that doubles holds its old
  // and new halves at once while the whole tree is still alive.
  std::size_t differ = cx.lines.size() != target.size() ? 1 : 0;
  for (std::size_t i = 0; i < common; ++i) differ += cx.lines[i] != target[i];
  cx.diagnostics.reserve(cx.diagnostics.size() + differ);
  for (std::size_t i = 0; i < common; ++i) {
    if (cx.lines[i] == target[i]) continue;
    Diagnostic d = make_diagnostic("W100", "Line differs from formatted version", i + 1, 1);
    d.source_line = std::string(cx.lines[i]);
    d.suggestion = std::string(target[i]);
    cx.diagnostics.push_back(std::move(d));
  }
  if (cx.lines.size() != target.size()) {
    cx.diagnostics.push_back(make_diagnostic(
        "W102", "Expected " + std::to_string(target.size()) + " lines, got " + std::to_string(cx.lines.size()),
        cx.lines.size(), 1));
  }
}

void run_style_rules(LintContext& cx) {
  run_layout_rules(cx);
  add_trailing_whitespace_findings(cx);
}

std::optional<std::string> layout_target(const LintContext& cx) {
  return source_rules_detail::formatted_text(cx.source, cx.root);
}

void run_layout_rules(LintContext& cx) {
  if (std::optional<std::string> formatted = layout_target(cx)) {
    add_layout_findings(cx, *formatted);
  }
}

void add_trailing_whitespace_findings(LintContext& cx) {
  for (std::size_t i = 0; i < cx.lines.size(); ++i) {
    const std::string_view line = cx.lines[i];
    const std::string_view kept = source_rules_detail::without_trailing_whitespace(line);
    if (kept.size() == line.size()) continue;
    Diagnostic d = make_diagnostic("W101", "Trailing whitespace", i + 1, kept.size() + 1);
    d.source_line = std::string(line);
    d.suggestion = std::string(kept);
    cx.diagnostics.push_back(std::move(d));
  }
}

void run_unreachable_after_return(LintContext& cx) {
  ChildPool pool(*cx.root);
  std::optional<TreeNodes> own;
  if (!cx.nodes) own = list_tree_nodes(pool, *cx.root, {Kind::Block});
  for_each_of_kind(cx.nodes ? *cx.nodes : *own, Kind::Block, [&](TSNode node) {
    bool after_return = false;
    std::size_t return_line = 0;
    Children kids(pool, node);
    for (std::size_t k = 0; k < kids.size(); ++k) {
      const TSNode child = kids[k];
      if (kind_of(child) != Kind::Statement || ts_node_named_child_count(child) == 0) continue;
      const TSNode inner = ts_node_named_child(child, 0);
      const TSPoint start = ts_node_start_point(inner);
      const std::size_t line = static_cast<std::size_t>(start.row) + 1;
      if (after_return) {
        if (line == return_line) continue;
        Diagnostic d = make_diagnostic("W300", "Unreachable code after return", line,
                                       static_cast<std::size_t>(start.column) + 1);
        d.source_line = cx.source_line(line);
        cx.diagnostics.push_back(std::move(d));
      } else if (kind_of(inner) == Kind::Return) {
        after_return = true;
        return_line = line;
      }
    }
  });
}

}  // namespace brisel::tools
