/*
 * Checks single constructs, from comparisons to loops, matches and broadcasts, for code that is
 * redundant, dead, endless or impure, and starts the size and complexity checks that have a limit
 * set. A driver obtains a list of the tree's nodes, and each check defined here is then handed the
 * nodes of one kind and judges them one at a time. These checks share the context, to which they
 * add findings, and a child pool, but pass no results to each other, so their order settles only
 * the order of their findings.
 */
#include "brisel_tools/src/linter/semantic_rules.h"

#include <string>
#include <vector>

#include "brisel_tools/src/linter/function_rules.h"

namespace brisel::tools {
namespace semantic_rules_detail {

// The named children that are not extras (comments).
std::vector<TSNode> named_operands(ChildPool& pool, TSNode node) {
  std::vector<TSNode> out;
  Children kids(pool, node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (ts_node_is_named(kids[i]) && !ts_node_is_extra(kids[i])) out.push_back(kids[i]);
  }
  return out;
}

void check_boolean_comparison(LintContext& cx, ChildPool& pool, TSNode node) {
  std::vector<TSNode> named;
  {
    Children kids(pool, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (ts_node_is_named(kids[i])) named.push_back(kids[i]);
    }
  }
  // A plain comparison has three named children: operand, operator, operand. A chain such as a ==
  // b == True has more and is left alone.
  if (named.size() != 3 || kind_of(named[1]) != Kind::CompOp) return;
  const std::string_view op = utf8_text(named[1], cx.source);
  if (op != "==" && op != "!=") return;
  std::optional<bool> value = bool_literal_value(pool, named[0]);
  TSNode other = named[2];
  // The left side is tried first, so True == x gives x as the other operand. If both sides are
  // literals, the right one ends up in the suggestion.
  if (!value) {
    value = bool_literal_value(pool, named[2]);
    other = named[0];
  }
  if (!value) return;
  // True when the comparison yields the operand's own truth value. x == True gives true == true,
  // so x stays; x != False gives false == false, so x stays; x == False gives true == false, so
  // the suggestion is "not x".
  const bool keeps = (op == "==") == *value;
  const std::string_view text = utf8_text(other, cx.source);
  Diagnostic d = finding_at(cx, "I101", "Redundant comparison with boolean literal", node);
  d.suggestion = keeps ? std::string(text) : "not " + std::string(text);
  cx.diagnostics.push_back(std::move(d));
}

// Reads the children as target, "=", value. x = x sets target and value to the same text and is
// reported; x = x + 1 has something other than a bare name after the "=", which ends the check in
// the default case; x = y = x counts two "=" and is dropped by the final test, as is anything
// decorated.
void check_self_assignment(LintContext& cx, ChildPool& pool, TSNode node) {
  bool decorated = false;
  std::size_t equals = 0;
  std::optional<std::string_view> target;
  std::optional<std::string_view> value;
  Children kids(pool, node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const TSNode k = kids[i];
    switch (kind_of(k)) {
      case Kind::Decorator: decorated = true; break;
      case Kind::EqualsToken: ++equals; break;
      case Kind::Identifier:
        if (equals == 0 && !target) {
          target = utf8_text(k, cx.source);
        } else if (equals >= 1) {
          value = utf8_text(k, cx.source);
        }
        break;
      case Kind::Lvalue:
      case Kind::UnpackTarget:
        if (!target) target = assignment_target_name(pool, k, cx.source);
        break;
      default:
        if (equals > 0) return;  // the value is not a bare name
        break;
    }
  }
  if (decorated || equals != 1 || !target || !value || *target != *value) return;
  Diagnostic d = finding_at(cx, "I102", "Self-assignment has no effect", node);
  d.suggestion = "remove";
  cx.diagnostics.push_back(std::move(d));
}

// A condition that is literally True makes the elif and else branches dead, and each gets its own
// finding; one that is literally False kills only the consequence. The conditions of the elif
// clauses themselves are not examined here.
void check_constant_if(LintContext& cx, ChildPool& pool, TSNode node) {
  const std::optional<TSNode> condition = field_child(node, "condition");
  if (!condition) return;
  const std::optional<bool> value = bool_literal_value(pool, *condition);
  if (!value) return;
  if (*value) {
    Children kids(pool, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const Kind k = kind_of(kids[i]);
      if (k == Kind::ElifClause || k == Kind::ElseClause) {
        cx.diagnostics.push_back(finding_at(cx, "W301", "Dead branch: previous condition is always True", kids[i]));
      }
    }
  } else if (const std::optional<TSNode> consequence = field_child(node, "consequence")) {
    cx.diagnostics.push_back(finding_at(cx, "W301", "Dead branch: condition is always False", *consequence));
  }
}

// True when the loop body holds a break of this loop (not one of a nested
// loop or function).
bool has_own_break(ChildPool& pool, TSNode block) {
  // Nested loops and lambdas are taken off the stack without adding their children, since a break
  // in there leaves the inner loop: a "while True" around a for loop with a break still counts as
  // having none of its own.
  std::vector<TSNode> stack{block};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    switch (kind_of(node)) {
      case Kind::Break: return true;
      case Kind::ForStmt: case Kind::WhileStmt: case Kind::LambdaExpr: continue;
      default: pool.append_children(node, stack);
    }
  }
  return false;
}

void check_endless_loop(LintContext& cx, ChildPool& pool, TSNode node) {
  bool constant_true = false;
  std::optional<TSNode> block;
  {
    Children kids(pool, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const TSNode k = kids[i];
      if (kind_of(k) == Kind::Block) {
        if (!block) block = k;
      } else if (ts_node_is_named(k) && bool_literal_value(pool, k) == true) {
        constant_true = true;
      }
    }
  }
  // Only a break counts as a way out: a body that leaves by return is still reported, and so is a
  // loop without a block.
  if (!constant_true || (block && has_own_break(pool, *block))) return;
  cx.diagnostics.push_back(finding_at(cx, "W302", "Loop condition is always True and body has no break", node));
}

// True when the body may change the variable `name` or leave the loop: a
// call, a nested loop, try or match, a break, raise or return, a lambda, or
// an assignment to a target that mentions the name.
bool may_change_or_leave(ChildPool& pool, TSNode block, std::string_view name, std::string_view source) {
  std::vector<TSNode> stack{block};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    switch (kind_of(node)) {
      case Kind::Call: case Kind::Callattr: case Kind::ForStmt: case Kind::TryStmt: case Kind::MatchExpr:
      case Kind::Break: case Kind::Raise: case Kind::LambdaExpr: case Kind::Return:
        return true;
      case Kind::Assignment: {
        Children kids(pool, node);
        // kids.size() stands for "no = found" and keeps the loop below from running. In a = n = 0
        // the last "=" is child 3, so children 0 to 2 are searched and n is found; in y = n only y
        // is searched, because reading n does not change it.
        std::size_t last_equals = kids.size();
        for (std::size_t i = kids.size(); i > 0; --i) {
          if (!ts_node_is_named(kids[i - 1]) && utf8_text(kids[i - 1], source) == "=") {
            last_equals = i - 1;
            break;
          }
        }
        for (std::size_t i = 0; i < last_equals && last_equals < kids.size(); ++i) {
          if (contains_identifier(pool, kids[i], name, source)) return true;
        }
        break;
      }
      default: break;
    }
    pool.append_children(node, stack);
  }
  return false;
}

// Looks only at a condition that is a bare name: "while n" is examined, "while n > 0" is not. The
// condition is the first named child that is not a block. A sign in the body that the name may
// change or the loop may be left ends the check without a finding.
void check_unchanged_loop_variable(LintContext& cx, ChildPool& pool, TSNode node) {
  std::optional<TSNode> condition;
  std::optional<TSNode> block;
  {
    Children kids(pool, node);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const TSNode k = kids[i];
      if (kind_of(k) == Kind::Block) {
        if (!block) block = k;
      } else if (ts_node_is_named(k) && !condition) {
        condition = k;
      }
    }
  }
  if (!condition || kind_of(*condition) != Kind::Identifier || !block) return;
  const std::string_view name = utf8_text(*condition, cx.source);
  if (may_change_or_leave(pool, *block, name, cx.source)) return;
  cx.diagnostics.push_back(finding_at(
      cx, "W303",
      "Loop condition '" + std::string(name) + "' is never modified in the body; the loop cannot terminate normally",
      node));
}

// A subscript by a string key, such as d['k']: the key's text, quotes
// included, or nothing.
std::optional<std::string_view> string_subscript_key(ChildPool& pool, TSNode operand, std::string_view source) {
  // The last step of the chain decides: d['a']['b'] gives 'b', while d['k'].x ends in an attribute
  // and gives nothing. The key must be a single string literal, so d[0] and d[k] give nothing
  // either.
  if (kind_of(operand) != Kind::Chained) return std::nullopt;
  const std::vector<TSNode> members = named_operands(pool, operand);
  if (members.empty() || kind_of(members.back()) != Kind::Index) return std::nullopt;
  const std::vector<TSNode> keys = named_operands(pool, members.back());
  if (keys.size() != 1 || kind_of(keys[0]) != Kind::Literal) return std::nullopt;
  // Tree-sitter returns a null node when there is no such child, so the null test below has to
  // come before the node's kind is read.
  const TSNode first = ts_node_named_child(keys[0], 0);
  if (ts_node_is_null(first) || (kind_of(first) != Kind::String && kind_of(first) != Kind::Fstring)) {
    return std::nullopt;
  }
  const std::string_view key = utf8_text(keys[0], source);
  if (key.empty()) return std::nullopt;  // not valid UTF-8
  return key;
}

void check_coalesced_subscripts(LintContext& cx, ChildPool& pool, TSNode node) {
  const std::vector<TSNode> operands = named_operands(pool, node);
  const TSNode parent = ts_node_parent(node);
  const bool in_chain = !ts_node_is_null(parent) && kind_of(parent) == Kind::NullCoalesce;
  const std::size_t examined = in_chain ? operands.size() : std::min<std::size_t>(operands.size(), 1);
  for (std::size_t i = 0; i < examined; ++i) {
    const std::optional<std::string_view> key = string_subscript_key(pool, operands[i], cx.source);
    if (!key) continue;
    Diagnostic d = finding_at(
        cx, "W304", "'\?\?' only coalesces None: [" + std::string(*key) + "] still raises KeyError when the key is missing",
        operands[i]);
    d.suggestion = "use .get(" + std::string(*key) + ") ?? default";
    cx.diagnostics.push_back(std::move(d));
  }
}

// A pragma that lets ND work run on several threads or processes.
bool has_parallel_nd_pragma(ChildPool& pool, const TreeNodes& all, std::string_view source) {
  bool found = false;
  for_each_of_kind(all, Kind::PragmaStmt, [&](TSNode node) {
    if (found) return;
    std::vector<TSNode> args;
    {
      Children kids(pool, node);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (kind_of(kids[i]) == Kind::PragmaArg) args.push_back(kids[i]);
      }
    }
    if (args.size() >= 2 && pragma_arg_value(pool, args[0], source) == "nd_mode") {
      const std::optional<std::string_view> mode = pragma_arg_value(pool, args[1], source);
      found = mode == "process" || mode == "thread";
    }
  });
  return found;
}

void check_broadcast_purity(LintContext& cx, ChildPool& pool, TSNode broadcast) {
  // Starts from the children: a Broadcast taken off the stack is skipped, so starting with the
  // broadcast itself would end the search at once. Thanks to that skip, a print inside two nested
  // broadcasts is reported once, on behalf of the inner one.
  std::vector<TSNode> stack;
  pool.append_children(broadcast, stack);
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const Kind kind = kind_of(node);
    if (kind == Kind::Broadcast) continue;  // its own pass reports its calls
    if (kind == Kind::Call) {
      const TSNode callee = ts_node_named_child(node, 0);
      if (!ts_node_is_null(callee) && kind_of(callee) == Kind::Identifier) {
        const std::string_view name = utf8_text(callee, cx.source);
        if (name == "print" || name == "input" || name == "open" || name == "breakpoint") {
          cx.diagnostics.push_back(finding_at(cx, "W401",
                                              "Side effect in broadcast: '" + std::string(name) +
                                                  "' is impure; it runs per element in unspecified order",
                                              callee));
        }
      }
    }
    pool.append_children(node, stack);
  }
}

void check_match_catch_all(LintContext& cx, ChildPool& pool, TSNode node) {
  Children cases(pool, node);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A guard can turn the case down at run time, so even "_" with a guard does not make the match
    // exhaustive.
    if (kind_of(cases[i]) != Kind::MatchCase || field_child(cases[i], "guard")) continue;
    Children kids(pool, cases[i]);
    for (std::size_t j = 0; j < kids.size(); ++j) {
      const Kind k = kind_of(kids[j]);
      if ((k == Kind::Pattern || k == Kind::PatternOr) && is_catch_all_pattern(pool, kids[j])) return;
    }
  }
  Diagnostic d = finding_at(cx, "I103", "Match has no wildcard branch; exhaustiveness depends on runtime values", node);
  d.suggestion = "_ => { ... }";
  cx.diagnostics.push_back(std::move(d));
}

// One whole-tree pass that hands every node of kind `kind` to `check`.
template <class Check>
void pass(LintContext& cx, ChildPool& pool, const TreeNodes& all, Kind kind, Check check) {
  for_each_of_kind(all, kind, [&](TSNode node) { check(cx, pool, node); });
}

}  // namespace semantic_rules_detail

std::optional<bool> bool_literal_value(ChildPool& pool, TSNode node) {
  switch (kind_of(node)) {
    case Kind::True: return true;
    case Kind::False: return false;
    case Kind::Literal: {
      Children kids(pool, node);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (kind_of(kids[i]) == Kind::True) return true;
        if (kind_of(kids[i]) == Kind::False) return false;
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

bool contains_identifier(ChildPool& pool, TSNode node, std::string_view name, std::string_view source) {
  if (kind_of(node) == Kind::Identifier && utf8_text(node, source) == name) return true;
  Children kids(pool, node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (contains_identifier(pool, kids[i], name, source)) return true;
  }
  return false;
}

// Reduces three spellings to a bare word: an identifier as it stands, a string without its quotes,
// a qualified name by its last identifier. So nd_mode and "nd_mode" compare equal in
// has_parallel_nd_pragma.
std::optional<std::string_view> pragma_arg_value(ChildPool& pool, TSNode node, std::string_view source) {
  const TSNode first = ts_node_named_child(node, 0);
  if (ts_node_is_null(first)) return std::nullopt;
  switch (kind_of(first)) {
    case Kind::Identifier: return utf8_text(first, source);
    case Kind::String: {
      std::string_view text = utf8_text(first, source);
      while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
      return text;
    }
    case Kind::PragmaQualified: {
      std::optional<std::string_view> last;
      Children kids(pool, first);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (kind_of(kids[i]) == Kind::Identifier) last = utf8_text(kids[i], source);
      }
      return last;
    }
    default: return std::nullopt;
  }
}

bool is_catch_all_pattern(ChildPool& pool, TSNode node) {
  switch (kind_of(node)) {
    // A plain name matches whatever value comes, just as the wildcard does. A tuple or struct
    // pattern constrains the shape, so it falls to the default even if its parts are all names.
    // Among alternatives one catch-all is enough.
    case Kind::PatternVar:
    case Kind::PatternWildcard: return true;
    case Kind::Pattern:
    case Kind::PatternOr: {
      Children kids(pool, node);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (is_catch_all_pattern(pool, kids[i])) return true;
      }
      return false;
    }
    default: return false;
  }
}

namespace semantic_rules_detail {

// The node list of the driver, or one of the walk's own.
template <class Rules>
void with_nodes(LintContext& cx, Rules&& rules) {
  ChildPool pool(*cx.root);
  // own has to outlive the call of rules, which gets only a reference to the list. It is filled
  // only when the context brings no list of its own.
  std::optional<TreeNodes> own;
  if (!cx.nodes) own = list_tree_nodes(pool, *cx.root, kTreeKinds);
  rules(pool, cx.nodes ? *cx.nodes : *own);
}

}  // namespace semantic_rules_detail

void run_tail_recursion_rule(LintContext& cx) {
  semantic_rules_detail::with_nodes(cx, [&](ChildPool& pool, const TreeNodes& all) {
    check_tail_recursion(cx, pool, all);
  });
}

void run_construct_rules(LintContext& cx) {
  namespace d = semantic_rules_detail;
  d::with_nodes(cx, [&](ChildPool& pool, const TreeNodes& all) {
    d::pass(cx, pool, all, Kind::Comparison, d::check_boolean_comparison);
    d::pass(cx, pool, all, Kind::Assignment, d::check_self_assignment);
    d::pass(cx, pool, all, Kind::IfExpr, d::check_constant_if);
    // The two while checks look for different conditions, a True literal and a bare name, so a
    // loop with one condition gets at most one of their findings.
    d::pass(cx, pool, all, Kind::WhileStmt, d::check_endless_loop);
    d::pass(cx, pool, all, Kind::WhileStmt, d::check_unchanged_loop_variable);
    d::pass(cx, pool, all, Kind::NullCoalesce, d::check_coalesced_subscripts);
    if (d::has_parallel_nd_pragma(pool, all, cx.source)) {
      d::pass(cx, pool, all, Kind::Broadcast, d::check_broadcast_purity);
    }
    const LintSettings& s = cx.settings;
    // A limit of 0 turns its check off, here and in the three lines below.
    if (s.max_nesting_depth != 0) check_nesting_depth(cx, all, s.max_nesting_depth);
    if (s.max_cyclomatic_complexity != 0) check_cyclomatic_complexity(cx, pool, all, s.max_cyclomatic_complexity);
    if (s.max_function_length != 0) check_function_length(cx, pool, all, s.max_function_length);
    if (s.max_parameters != 0) check_parameter_count(cx, pool, all, s.max_parameters);
    d::pass(cx, pool, all, Kind::MatchExpr, d::check_match_catch_all);
  });
}

void run_semantic_rules(LintContext& cx) {
  run_tail_recursion_rule(cx);
  run_construct_rules(cx);
}

}  // namespace brisel::tools
