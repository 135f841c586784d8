/*
 * Runs the semantic analysis over a parsed text and turns its diagnostics, which carry byte
 * offsets, into linter findings with 1-based lines and character columns. The merge entry point
 * parses the text, gathers the suppression comments, asks for the findings and joins them to the
 * caller's list. A failure at any step travels up as an empty optional, and the list then stays
 * untouched.
 */
#include "brisel_tools/src/linter/ir_checks.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <tree_sitter/api.h>

#include "brisel_core/src/common/mapped_blocks.h"
#include "brisel_core/src/common/text.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/transform.h"
#include "brisel_core/src/parser/tree_release.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"
#include "brisel_tools/src/linter/noqa.h"
#include "brisel_tools/src/linter/source.h"

namespace brisel::tools {
namespace ir_checks_detail {

// The analysis of the IR of the tree's text, or nothing when any step fails.
std::optional<std::vector<semantic::SemanticDiagnostic>> analyze(std::string_view source, TSNode root,
                                                                  const TreeHandover& tree) {
  // An error tree returns before any callback runs, so a caller that waits for `done` must check
  // for errors itself.
  if (ts_node_has_error(root)) return std::nullopt;
  std::optional<ir::IR> tree_ir;
  {
    // The wait comes before the conversion because taking the tree apart would pull nodes from
    // under another reader.
    if (tree.wait_alone) tree.wait_alone();
    auto converted =
        tree.wait_alone ? parser::transform_taking_apart(root, source) : parser::transform_node(root, source);
    // Called before the result is checked, so the caller hears that the tree has been read even
    // when the conversion failed.
    if (tree.done) tree.done();
    if (!converted) return std::nullopt;
    tree_ir.emplace(std::move(*converted));
  }
  semantic::SemanticAnalyzer analyzer = semantic::semantic_analyzer_new();
  // A pragma asking for optimisation must not change what is reported.
  analyzer.optimize_override = semantic::Override::Off;
  // The tree is ours alone: the stages rewrite it in place rather than
  // work on a copy (a second IR as large as the first).
  auto outcome = semantic::run_semantic_pipeline(analyzer, std::move(*tree_ir));
  if (!outcome) return std::nullopt;
  // Reached only after a successful run: a failed pipeline never calls `spent_ir`.
  if (tree.spent_ir) tree.spent_ir(std::move(outcome->ir));
  return std::move(outcome->diagnostics);
}

// 1-based (line, column) of byte offsets, the column counting characters:
// every character whose first byte lies before the offset moves it on.
class CharPositions {
 public:
  // Line starts are byte offsets, the first being 0: "a\nb" gives 0 and 2.
  explicit CharPositions(std::string_view source) : source_(source) {
    line_starts_.reserve(count_line_feeds(source) + 1);
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  std::pair<std::size_t, std::size_t> at(std::uint64_t offset) const {
    // An offset past the text is clamped to its end.
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(offset, source_.size()));
    // The lines whose start lies at or before `end` have begun.
    const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), end);
    // The count of starts at or before `end` is the 1-based line. The start 0 always qualifies, so
    // `line - 1` is a valid index.
    const std::size_t line = static_cast<std::size_t>(it - line_starts_.begin());
    std::size_t column = 1;
    for (std::size_t i = line_starts_[line - 1]; i < end; ++i) {
      if ((static_cast<unsigned char>(source_[i]) & 0xC0) != 0x80) ++column;
    }
    return {line, column};
  }

 private:
  std::string_view source_;
  MappedVector<std::size_t> line_starts_{0};
};

Severity severity_of(semantic::SemanticSeverity s) {
  switch (s) {
    case semantic::SemanticSeverity::Error: return Severity::Error;
    case semantic::SemanticSeverity::Warning: return Severity::Warning;
    default: return Severity::Hint;
  }
}

}  // namespace ir_checks_detail

void merge_ir_checks(std::string_view source, Findings& diagnostics) {
  std::optional<SyntaxTree> tree = parse_source(source);
  if (!tree) return;
  const TSNode root = tree->root();
  auto found = ir_check_findings(source, root, scan_noqa_comments(root, source));
  if (found) merge_ir_findings(std::move(*found), diagnostics);
}

void merge_ir_findings(Findings found, Findings& diagnostics) {
  // Runs even when `found` is empty, so call this only after an analysis that succeeded.
  std::erase_if(diagnostics, [](const Diagnostic& d) { return d.code == "I103"; });
  diagnostics.insert(diagnostics.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  sort_by_position(diagnostics);
}

std::optional<Findings> ir_check_findings(std::string_view source, TSNode root, const NoqaMap& noqa) {
  auto found = ir_check_findings(source, root);
  if (found && !noqa.empty()) {
    // Only the line where a finding starts is matched against the suppressions.
    std::erase_if(*found, [&](const Diagnostic& d) { return is_suppressed(noqa, d.line, d.code); });
  }
  return found;
}

std::optional<Findings> ir_check_findings(std::string_view source, TSNode root,
                                                         const TreeHandover& tree) {
  auto found = ir_checks_detail::analyze(source, root, tree);
  if (!found) return std::nullopt;
  Findings out;
  // From here on only `source` is read: the analysis may have taken the tree apart, or the caller
  // dropped it after `done`.
  const SourceLines lines = split_source_lines(source);
  const ir_checks_detail::CharPositions positions(source);
  for (semantic::SemanticDiagnostic& s : *found) {
    const auto [line, column] = positions.at(s.start_byte);
    const auto [end_line, end_column] = positions.at(s.end_byte);
    Diagnostic d;
    d.code = std::move(s.code);
    d.message = std::move(s.message);
    d.severity = ir_checks_detail::severity_of(s.severity);
    d.line = line;
    d.column = column;
    d.end_line = end_line;
    d.end_column = end_column;
    // CharPositions counts a line after a final line feed, so the number is checked against the
    // split lines before it is used as an index.
    if (line <= lines.size()) d.source_line = std::string(lines[line - 1]);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace brisel::tools
