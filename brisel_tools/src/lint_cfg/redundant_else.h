// W313: an `elif` or `else` after a branch that always leaves the enclosing
// code (return, raise, break or continue, directly or in every arm of a
// nested if with an else or of a match with an unguarded catch-all arm).
// Works on the syntax tree, not on a graph; one chain yields at most one
// finding, at its first non-exiting clause after an exiting branch.
//
//   check_redundant_else(root, lines, diagnostics);
#pragma once

#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_tools/src/linter/diagnostic.h"
#include "brisel_tools/src/linter/source.h"

namespace brisel::tools {

struct TreeNodes;

// Checks `node` and its whole subtree.
// `nodes`, when given, lists the tree's if expressions (linter/nodes.h):
// the check then reads them there instead of walking the tree.
void check_redundant_else(TSNode node, const SourceLines& lines, Findings& diagnostics,
                          const TreeNodes* nodes = nullptr);

// Whether control always leaves a block (by its last named child, a
// comment included) or a statement.
bool block_always_exits(TSNode block);
bool statement_always_exits(TSNode node);

// For a child of a match arm whose kind text is `kind`.
bool pattern_kind_is_catch_all(std::string_view kind, TSNode node);

}  // namespace brisel::tools
