#include "brisel_tools/src/linter/driver.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <tree_sitter/api.h>

#include "brisel_tools/src/lint_cfg/cfg_lints.h"
#include "brisel_tools/src/linter/ir_checks.h"
#include "brisel_tools/src/linter/nodes.h"
#include "brisel_tools/src/linter/noqa.h"
#include "brisel_tools/src/linter/scope_rules.h"
#include "brisel_tools/src/linter/semantic_rules.h"
#include "brisel_tools/src/linter/source.h"
#include "brisel_tools/src/linter/source_rules.h"
#include "brisel_tools/src/linter/stage.h"

namespace brisel::tools {
namespace driver_detail {

bool style_on(const LintSettings& s) { return s.check_style; }
bool semantic_on(const LintSettings& s) { return s.check_semantic; }
bool ir_on(const LintSettings& s) { return s.check_ir; }

// The rule groups after the syntax stage, in the order they run. Findings
// at one position keep this order. The scope walk takes its row before the
// return rule, the semantic rule walk after it, and the control-flow lints
// (check_ir) come last.
const LintStage kStages[] = {
    {"style", style_on, false, run_style_rules},
    {"scopes", semantic_on, true, run_scope_rules},
    {"unreachable after return", semantic_on, true, run_unreachable_after_return},
    {"semantic rules", semantic_on, true, run_semantic_rules},
    {"control flow", ir_on, true, run_cfg_stage},
};

template <class Drop>
void remove_if(std::vector<Diagnostic>& diagnostics, Drop drop) {
  diagnostics.erase(std::remove_if(diagnostics.begin(), diagnostics.end(), drop), diagnostics.end());
}

// The stages over a text and its tree (null: none), then the suppression
// comments (`noqa`, read from the tree), the disabled codes and the order
// by position.
std::vector<Diagnostic> run_stages(std::string_view source, const SourceLines& lines, const TSNode* root,
                                   const TreeNodes* nodes, const NoqaMap& noqa, const LintSettings& settings) {
  std::vector<Diagnostic> diagnostics;
  LintContext cx{source, lines, settings, root, diagnostics, nodes};
  for (const LintStage& stage : kStages) {
    if (!stage.enabled(settings) || (stage.needs_tree && !root)) continue;
    stage.run(cx);
  }
  if (!noqa.empty()) {
    remove_if(diagnostics, [&](const Diagnostic& d) { return is_suppressed(noqa, d.line, d.code); });
  }
  if (!settings.disabled_codes.empty()) {
    remove_if(diagnostics, [&](const Diagnostic& d) { return settings.disabled_codes.contains(d.code); });
  }
  sort_by_position(diagnostics);
  return diagnostics;
}

// The text's one tree: with check_syntax, the syntax stage's (or its E100
// finding instead); without, parse_source's, which may be none.
std::variant<std::optional<SyntaxTree>, Diagnostic> parse_once(std::string_view source, const SourceLines& lines,
                                                               const LintSettings& settings) {
  if (!settings.check_syntax) return parse_source(source);
  auto outcome = check_syntax(source, lines);
  if (auto* e100 = std::get_if<Diagnostic>(&outcome)) return std::move(*e100);
  return std::optional<SyntaxTree>(std::move(std::get<SyntaxTree>(outcome)));
}

}  // namespace driver_detail

std::vector<Diagnostic> lint_source(std::string_view source, const LintSettings& settings) {
  const SourceLines lines = split_source_lines(source);
  auto parsed = driver_detail::parse_once(source, lines, settings);
  if (auto* e100 = std::get_if<Diagnostic>(&parsed)) return {std::move(*e100)};
  const std::optional<SyntaxTree>& tree = std::get<std::optional<SyntaxTree>>(parsed);
  const std::optional<TSNode> root = tree ? std::optional<TSNode>(tree->root()) : std::nullopt;
  ChildPool pool(root.value_or(TSNode{}));
  const TreeNodes nodes = root ? list_tree_nodes(pool, *root, kTreeKinds) : TreeNodes{};
  const NoqaMap noqa = noqa_of_comments(nodes, source);
  return driver_detail::run_stages(source, lines, root ? &*root : nullptr, root ? &nodes : nullptr, noqa, settings);
}

std::vector<Diagnostic> lint_text(std::string_view source, const LintSettings& settings) {
  const SourceLines lines = split_source_lines(source);
  std::vector<Diagnostic> found;
  auto parsed = driver_detail::parse_once(source, lines, settings);
  if (auto* e100 = std::get_if<Diagnostic>(&parsed)) {
    found.push_back(std::move(*e100));
  } else {
    // One tree for every rule group, the suppression comments and the IR
    // analysis. The analysis runs last: the IR's blocks come from a pool
    // that keeps its memory (common/block_pool.h), and what the rule groups
    // held (the formatter's document above all) has gone back by then for
    // the pool's slabs to reuse.
    const std::optional<SyntaxTree>& tree = std::get<std::optional<SyntaxTree>>(parsed);
    const std::optional<TSNode> root = tree ? std::optional<TSNode>(tree->root()) : std::nullopt;
    ChildPool pool(root.value_or(TSNode{}));
    const TreeNodes nodes = root ? list_tree_nodes(pool, *root, kTreeKinds) : TreeNodes{};
    const NoqaMap noqa = noqa_of_comments(nodes, source);
    found = driver_detail::run_stages(source, lines, root ? &*root : nullptr, root ? &nodes : nullptr, noqa,
                                      settings);
    if (settings.check_semantic && root) {
      if (auto ir_found = ir_check_findings(source, *root, noqa)) merge_ir_findings(std::move(*ir_found), found);
    }
  }
  if (!settings.disabled_codes.empty()) {
    std::erase_if(found, [&](const Diagnostic& d) { return settings.disabled_codes.contains(d.code); });
  }
  return found;
}

}  // namespace brisel::tools
