// The semantic rule walk: suspicious constructs in the syntax tree. I101
// (comparison with a boolean literal), I102 (self-assignment), W301 (dead
// branch behind a constant condition), W302 and W303 (loops that cannot
// end), W304 ("??" over a subscript that still raises), W401 (impure call
// in a broadcast when ND work may run in parallel), I103 (match without a
// catch-all case), and the function checks of function_rules.h in between.
#pragma once

#include <optional>
#include <string_view>

#include <tree_sitter/api.h>

#include "brisel_tools/src/linter/nodes.h"
#include "brisel_tools/src/linter/stage.h"

namespace brisel::tools {

// The value of a `true` or `false` node, or of a `literal` holding one;
// nothing for every other node (None, numbers and strings included).
std::optional<bool> bool_literal_value(ChildPool& pool, TSNode node);

// True when the subtree holds an identifier spelt `name`, lambdas included.
bool contains_identifier(ChildPool& pool, TSNode node, std::string_view name, std::string_view source);

// A pragma argument as text: a name, a string without its quotes, the
// attribute of a qualified name; nothing for booleans and numbers.
std::optional<std::string_view> pragma_arg_value(ChildPool& pool, TSNode node, std::string_view source);

// A variable or wildcard pattern, or an alternative holding one.
bool is_catch_all_pattern(ChildPool& pool, TSNode node);

// The stage: every rule of the walk over the tree, in its fixed order;
// the tail recursion rule (I100), then the others, which a large text's
// run takes on two threads.
void run_semantic_rules(LintContext& cx);
void run_tail_recursion_rule(LintContext& cx);
void run_construct_rules(LintContext& cx);

}  // namespace brisel::tools
