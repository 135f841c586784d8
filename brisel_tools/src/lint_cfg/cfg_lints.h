// The control-flow lints of one parsed text: a graph for the module and for
// every function unit, the dataflow lints over each (W310, W311, W312), then
// the redundant-else lint over the whole tree (W313).
//
//   Findings found = run_cfg_lints(root, source, lines);
//
// A function unit's captured names are those it reads before (or instead
// of) writing them and that enclosing code binds, unless the unit assigns
// them with a plain assignment that does not read them: they count as
// assigned on entry and their stores are never dead. The result is the
// module's findings, then each unit's in tree order, then the W313s;
// unsorted, duplicates kept.
//
// Each unit's enclosing names are read from one walk per function scope,
// shared by every unit nested in it, so a text costs about one walk of its
// tree whatever the number of functions.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_tools/src/linter/diagnostic.h"
#include "brisel_tools/src/linter/source.h"
#include "brisel_tools/src/linter/stage.h"

namespace brisel::tools {

struct TreeNodes;

// `nodes`, when given, lists the tree's nodes (linter/nodes.h) for the
// checks that look for one kind all over the tree.
Findings run_cfg_lints(TSNode root, std::string_view source, const SourceLines& lines,
                                      const TreeNodes* nodes = nullptr);
// The same with the node list asked for only when it is read, after the
// units' lints: a caller may start the lints while it still lists them.
// With `split`, the units of runs of the module's statements (one a 128 KB
// of text, two to four) run each on a thread of their own, and the module's
// graph is built beside them (on a large text the lints take longer than
// any other rule group).
Findings run_cfg_lints(TSNode root, std::string_view source, const SourceLines& lines,
                                      const std::function<const TreeNodes*()>& nodes, bool split);

// The lint driver's control-flow stage (check_ir).
void run_cfg_stage(LintContext& cx);

}  // namespace brisel::tools
