// What a stage of the lint driver works on: the text, its lines, the run's
// settings, the syntax tree when there is one, and the list it appends to.
// A rule group joins the driver as one row of its stage table (driver.cpp).
#pragma once

#include <string_view>
#include <vector>

#include "brisel_tools/src/linter/diagnostic.h"
#include "brisel_tools/src/linter/settings.h"
#include "brisel_tools/src/linter/source.h"

namespace brisel::tools {

struct TreeNodes;  // linter/nodes.h

struct LintContext {
  std::string_view source;
  const SourceLines& lines;
  const LintSettings& settings;
  // Null when the text has no tree (the syntax stage was off and the
  // parser gave none).
  const TSNode* root;
  Findings& diagnostics;
  // The tree's nodes of the kinds the rule groups look for, listed once by
  // the driver (kTreeKinds, nodes.h); null when there is no tree or a
  // caller runs a stage on its own, which then lists what it needs.
  const TreeNodes* nodes = nullptr;

  // The text of line `line` (1-based) as a finding's source line; nothing
  // when the text has fewer lines.
  std::optional<std::string> source_line(std::size_t line) const {
    if (line == 0 || line > lines.size()) return std::nullopt;
    return std::string(lines[line - 1]);
  }
};

struct LintStage {
  const char* name;
  bool (*enabled)(const LintSettings&);
  // A stage that walks the tree is skipped when there is none.
  bool needs_tree;
  void (*run)(LintContext&);
};

}  // namespace brisel::tools
