// The function checks of the semantic rule walk, over the `lambda_expr`
// nodes of a tree: I100 (a recursive call not in tail position), I200
// (control structures nested too deep), I201, I202 and I203 (complexity,
// statement count and parameter count above their limits). All are hints;
// a limit is exceeded only by a value strictly above it.
//
//   TreeNodes all = list_tree_nodes(pool, *cx.root, kTreeKinds);
//   check_tail_recursion(cx, pool, all);
//   check_nesting_depth(cx, all, cx.settings.max_nesting_depth);
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <tree_sitter/api.h>

#include "brisel_tools/src/linter/nodes.h"
#include "brisel_tools/src/linter/stage.h"

namespace brisel::tools {

// The first child of kind `block`, or nothing.
std::optional<TSNode> find_block_child(ChildPool& pool, TSNode node);

// The plain name an assignment target binds: an identifier's text, the
// first name found among the children of an `lvalue` or `unpack_target`;
// nothing for attribute, index and tuple targets.
std::optional<std::string_view> assignment_target_name(ChildPool& pool, TSNode node, std::string_view source);

// True when the subtree holds a call of the plain name `name`, not looking
// into nested lambdas.
bool contains_call_to(ChildPool& pool, TSNode node, std::string_view name, std::string_view source);

// I100 for every call of f inside `f = (..) => { .. }` whose value is used
// by something other than the function's result, unless the call is one of
// several recursive calls in one expression.
// `all` lists the tree's assignments (and may list more).
void check_tail_recursion(LintContext& cx, ChildPool& pool, const TreeNodes& all);

// I200 for every if, while, for, try and match deeper than `threshold`;
// a lambda starts its body again at depth 0. The depths come with `all`,
// whose walk keeps its own stack: no nesting of the text deepens the call
// stack. `all` lists the nesting kinds.
void check_nesting_depth(LintContext& cx, const TreeNodes& all, std::size_t threshold);

void check_cyclomatic_complexity(LintContext& cx, ChildPool& pool, const TreeNodes& all, std::size_t threshold);  // I201
void check_function_length(LintContext& cx, ChildPool& pool, const TreeNodes& all, std::size_t threshold);  // I202
void check_parameter_count(LintContext& cx, ChildPool& pool, const TreeNodes& all, std::size_t threshold);  // I203

}  // namespace brisel::tools
