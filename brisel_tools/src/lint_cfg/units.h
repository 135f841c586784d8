// The function units of a syntax tree (each lambda, struct method and
// union method with a body) and the names enclosing code binds, which the
// CFG lint driver uses to tell a unit's own variables from those it takes
// over from outside.
//
//   std::vector<LintUnit> units;
//   collect_lint_units(root, source, units);        // outer units first
//   CodeSet names;
//   collect_scope_names(ancestor, skip, source, names);
//
// None of the walks enters a nested function: its names are its own.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_tools/src/lint_cfg/graph.h"
#include "brisel_tools/src/linter/settings.h"

namespace brisel::tools {

struct LintUnit {
  TSNode body;  // the function's first `block` child
  std::vector<UnitParam> params;
  // The body's ancestors from its function up to the walk's root, so that
  // no caller has to ask the tree for parents (which costs a walk down
  // from the root each time).
  std::vector<TSNode> ancestors;
};

// True for lambda_expr, struct_method and union_method.
bool is_function_node(TSNode node);

// Appends the units of `node`'s subtree, `node` included, in pre-order.
void collect_lint_units(TSNode node, std::string_view source, std::vector<LintUnit>& units);

// Appends the units of the subtrees of `tops`, children of `root` in their
// order, as collect_lint_units(root) lists them when `root` is no function.
void collect_lint_units_of(TSNode root, std::span<const TSNode> tops, std::string_view source,
                           std::vector<LintUnit>& units);

// The named parameters of a function node, plain and variadic, in order.
std::vector<UnitParam> collect_unit_params(TSNode function_node, std::string_view source);

// Inserts the names bound in `node`'s subtree outside `skip`'s subtree
// (compared by identity; a null node skips nothing): assignment and loop
// targets, except bindings, struct and trait names, match-pattern names.
void collect_scope_names(TSNode node, TSNode skip, std::string_view source, CodeSet& names);

// Inserts the names a match pattern binds: a plain-name pattern whatever
// its case, and inside enum, struct, tuple and starred patterns every name
// that neither starts with an upper-case letter nor is "_".
void collect_pattern_bindings(TSNode pattern, std::string_view source, CodeSet& names);

}  // namespace brisel::tools
