#include "brisel_tools/src/linter/driver.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <tree_sitter/api.h>

#include "brisel_tools/src/lint_cfg/cfg_lints.h"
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

}  // namespace driver_detail

std::vector<Diagnostic> lint_source(std::string_view source, const LintSettings& settings) {
  const SourceLines lines = split_source_lines(source);
  std::vector<Diagnostic> diagnostics;

  std::optional<SyntaxTree> tree;
  if (settings.check_syntax) {
    auto outcome = check_syntax(source, lines);
    if (auto* e100 = std::get_if<Diagnostic>(&outcome)) {
      diagnostics.push_back(std::move(*e100));
      return diagnostics;
    }
    tree.emplace(std::move(std::get<SyntaxTree>(outcome)));
  } else {
    tree = parse_source(source);
  }
  const std::optional<TSNode> root = tree ? std::optional<TSNode>(tree->root()) : std::nullopt;

  LintContext cx{source, lines, settings, root ? &*root : nullptr, diagnostics};
  for (const LintStage& stage : driver_detail::kStages) {
    if (!stage.enabled(settings) || (stage.needs_tree && !root)) continue;
    stage.run(cx);
  }

  if (root) {
    const NoqaMap noqa = scan_noqa_comments(*root, source);
    if (!noqa.empty()) {
      driver_detail::remove_if(diagnostics,
                               [&](const Diagnostic& d) { return is_suppressed(noqa, d.line, d.code); });
    }
  }
  if (!settings.disabled_codes.empty()) {
    driver_detail::remove_if(diagnostics,
                             [&](const Diagnostic& d) { return settings.disabled_codes.contains(d.code); });
  }
  sort_by_position(diagnostics);
  return diagnostics;
}

}  // namespace brisel::tools
