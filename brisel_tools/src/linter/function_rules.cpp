/*
 * Reports recursive calls outside tail position, and code whose nesting, complexity, length or
 * parameter count passes a threshold. Each check runs over the node list made beforehand and
 * appends its findings to cx.diagnostics. The recursion check starts at an assignment, pairs its
 * target name with its lambda, searches the lambda's body for calls of that name and climbs the
 * parents of each call to judge its position. Names are matched by their text alone, without
 * resolving scopes. The measures treat each lambda as one function and report only values strictly
 * above the threshold.
 */
#include "brisel_tools/src/linter/function_rules.h"

#include <string>
#include <vector>

namespace brisel::tools {
namespace function_rules_detail {

std::string number(std::size_t n) { return std::to_string(n); }

// Only a callee that is a plain identifier matches; one of another kind gives false, whatever its
// text.
bool is_call_of(ChildPool& pool, TSNode node, std::string_view name, std::string_view source) {
  if (kind_of(node) != Kind::Call) return false;
  Children kids(pool, node);
  return kids.size() > 0 && kind_of(kids[0]) == Kind::Identifier && utf8_text(kids[0], source) == name;
}

// The last named child of a block that is not a comment is the one whose
// value the block gives.
bool is_last_statement(ChildPool& pool, TSNode block, TSNode child) {
  // Scans from the end, past unnamed tokens and comments, and lets the first node left decide: in
  // a block of a, b and a closing comment, b is the last statement.
  Children kids(pool, block);
  for (std::size_t i = kids.size(); i > 0; --i) {
    const TSNode k = kids[i - 1];
    if (!ts_node_is_named(k) || kind_of(k) == Kind::Comment) continue;
    return ts_node_eq(k, child);
  }
  return false;
}

// Part of an expression that recurses more than once, such as
// f(n - 1) + f(n - 2): such calls are left alone.
bool has_sibling_recursion(ChildPool& pool, TSNode call, std::string_view name, std::string_view source) {
  // `from` trails one step behind `up`, so that the branch the climb came from can be told from
  // its siblings.
  TSNode from = call;
  for (TSNode up = ts_node_parent(call); !ts_node_is_null(up); from = up, up = ts_node_parent(up)) {
    switch (kind_of(up)) {
      // The climb ends here before the siblings are searched. Calls in two branches of an if, or
      // in two statements of a block, therefore do not count as one expression that recurses
      // twice.
      case Kind::Block: case Kind::IfExpr: case Kind::BoolOr: case Kind::BoolAnd: case Kind::MatchExpr:
      case Kind::ElifClause: case Kind::ElseClause: case Kind::LambdaExpr: case Kind::NullCoalesce:
        return false;
      default: break;
    }
    // Keeps the search off the root's other children. Calls handed in by check_recursive_function
    // meet the Block of the lambda's body first.
    if (ts_node_is_null(ts_node_parent(up))) return false;  // the root
    Children kids(pool, up);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (!ts_node_eq(kids[i], from) && contains_call_to(pool, kids[i], name, source)) return true;
    }
  }
  return false;
}

// Each ancestor between the call and the function must be of a kind listed below. For n * f(n - 1)
// the product is not, so the answer is false; for f(n - 1) as the body's last statement the climb
// reaches the function.
bool in_tail_position(ChildPool& pool, TSNode call, TSNode function) {
  TSNode from = call;
  for (TSNode up = ts_node_parent(call); !ts_node_is_null(up); from = up, up = ts_node_parent(up)) {
    // Tested before the kinds, because the function is itself a LambdaExpr and would fall to the
    // default case.
    if (ts_node_eq(up, function)) return true;
    switch (kind_of(up)) {
      case Kind::Statement: case Kind::Return: case Kind::IfExpr: case Kind::ElifClause: case Kind::ElseClause:
      case Kind::MatchCase: case Kind::MatchExpr:
        continue;
      case Kind::Block:
        if (is_last_statement(pool, up, from)) continue;
        return false;
      default:
        return false;
    }
  }
  return false;
}

// An assignment of a lambda to a plain name: the recursive calls of its
// body that are not in tail position.
void check_recursive_function(LintContext& cx, ChildPool& pool, TSNode assignment) {
  // The first target that yields a name is kept, while a later lambda child replaces an earlier
  // one.
  std::optional<std::string_view> name;
  std::optional<TSNode> function;
  {
    Children kids(pool, assignment);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const TSNode k = kids[i];
      const Kind kind = kind_of(k);
      if (!name && (kind == Kind::Lvalue || kind == Kind::UnpackTarget)) {
        name = assignment_target_name(pool, k, cx.source);
      } else if (!name && kind == Kind::Identifier) {
        name = utf8_text(k, cx.source);
      } else if (kind == Kind::LambdaExpr) {
        function = k;
      }
    }
  }
  // Calls are recognised by name, so a lambda without one cannot be checked, and an assignment
  // without a lambda has nothing to check.
  if (!name || !function) return;
  const std::optional<TSNode> body = find_block_child(pool, *function);
  if (!body) return;
  // An explicit stack, so a deep body costs heap rather than call depth. Findings need not come
  // out in text order; the driver sorts them later.
  std::vector<TSNode> stack{*body};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    // A call inside a nested lambda belongs to that lambda's own run, not to this function's.
    if (kind_of(node) == Kind::LambdaExpr && !ts_node_eq(node, *function)) continue;
    if (is_call_of(pool, node, *name, cx.source)) {
      // With both tests, n * f(n - 1) is reported, while f(n - 1) + f(n - 2) is not, since each
      // call has the other as a sibling.
      if (!has_sibling_recursion(pool, node, *name, cx.source) && !in_tail_position(pool, node, *function)) {
        cx.diagnostics.push_back(finding_at(
            cx, "I100",
            "Recursive call to '" + std::string(*name) + "' is not in tail position - consider restructuring for TCO",
            node));
      }
      // The arguments of a matched call are not visited, so f(f(n - 1)) gives at most one finding.
      continue;
    }
    pool.append_children(node, stack);
  }
}

// Starts at 1 for the straight path and adds 1 for each decision: a body with an if, one elif and
// one boolean "and" gives 4. An else adds nothing, and a lambda without a block stays at 1.
std::size_t complexity_of(ChildPool& pool, TSNode lambda) {
  const std::optional<TSNode> body = find_block_child(pool, lambda);
  if (!body) return 1;
  std::size_t complexity = 1;
  std::vector<TSNode> stack{*body};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    switch (kind_of(node)) {
      // A nested lambda is left out here, as check_cyclomatic_complexity measures it by itself.
      case Kind::LambdaExpr: continue;
      case Kind::IfExpr: case Kind::ElifClause: case Kind::ForStmt: case Kind::WhileStmt: case Kind::BoolAnd:
      case Kind::BoolOr:
        ++complexity;
        break;
      case Kind::MatchExpr: {
        std::size_t cases = 0;
        Children kids(pool, node);
        for (std::size_t i = 0; i < kids.size(); ++i) cases += kind_of(kids[i]) == Kind::MatchCase;
        // A match of three cases adds 2. Without the test, zero cases would wrap the unsigned
        // subtraction and take 1 off the total.
        if (cases > 0) complexity += cases - 1;
        break;
      }
      default: break;
    }
    // Counted nodes get here too, so a decision nested inside another adds its own share.
    pool.append_children(node, stack);
  }
  return complexity;
}

}  // namespace function_rules_detail

// Looks at direct children only and takes the first Block; a block deeper down is not found.
std::optional<TSNode> find_block_child(ChildPool& pool, TSNode node) {
  Children kids(pool, node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (kind_of(kids[i]) == Kind::Block) return kids[i];
  }
  return std::nullopt;
}

// Descends depth first through the target wrappers and stops at the first identifier, so unpacking
// into a and b gives "a".
std::optional<std::string_view> assignment_target_name(ChildPool& pool, TSNode node, std::string_view source) {
  switch (kind_of(node)) {
    case Kind::Identifier: return utf8_text(node, source);
    case Kind::Lvalue:
    case Kind::UnpackTarget: {
      Children kids(pool, node);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (auto name = assignment_target_name(pool, kids[i], source)) return name;
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The node itself is tested first, then its children, one stack frame per tree level. Lambdas are
// not entered, since their bodies run only when they are called.
bool contains_call_to(ChildPool& pool, TSNode node, std::string_view name, std::string_view source) {
  if (function_rules_detail::is_call_of(pool, node, name, source)) return true;
  if (kind_of(node) == Kind::LambdaExpr) return false;
  Children kids(pool, node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (contains_call_to(pool, kids[i], name, source)) return true;
  }
  return false;
}

void check_tail_recursion(LintContext& cx, ChildPool& pool, const TreeNodes& all) {
  for_each_of_kind(all, Kind::Assignment,
                   [&](TSNode node) { function_rules_detail::check_recursive_function(cx, pool, node); });
}

void check_nesting_depth(LintContext& cx, const TreeNodes& all, std::size_t threshold) {
  for (std::size_t i = 0; i < all.nodes.size(); ++i) {
    // The lists run in parallel, so index i names one node in all three. With a threshold of 4,
    // constructs at depths 5 and 6 each give a finding, even when one lies inside the other.
    if (!is_nesting_kind(all.kinds[i]) || all.depths[i] <= threshold) continue;
    cx.diagnostics.push_back(finding_at(cx, "I200",
                                        "Nesting depth " + function_rules_detail::number(all.depths[i]) +
                                            " exceeds threshold " + function_rules_detail::number(threshold),
                                        all.nodes[i]));
  }
}

void check_cyclomatic_complexity(LintContext& cx, ChildPool& pool, const TreeNodes& all, std::size_t threshold) {
  for_each_of_kind(all, Kind::LambdaExpr, [&](TSNode node) {
    const std::size_t complexity = function_rules_detail::complexity_of(pool, node);
    if (complexity <= threshold) return;
    cx.diagnostics.push_back(finding_at(cx, "I201",
                                        "Function cyclomatic complexity is " +
                                            function_rules_detail::number(complexity) + ", threshold is " +
                                            function_rules_detail::number(threshold),
                                        node));
  });
}

void check_function_length(LintContext& cx, ChildPool& pool, const TreeNodes& all, std::size_t threshold) {
  for_each_of_kind(all, Kind::LambdaExpr, [&](TSNode node) {
    const std::optional<TSNode> body = find_block_child(pool, node);
    if (!body) return;
    std::size_t statements = 0;
    Children kids(pool, *body);
    // Counts direct children of the body only, each comparison adding 0 or 1; statements in an
    // inner block do not add to the length.
    for (std::size_t i = 0; i < kids.size(); ++i) statements += kind_of(kids[i]) == Kind::Statement;
    if (statements <= threshold) return;
    cx.diagnostics.push_back(finding_at(cx, "I202",
                                        "Function has " + function_rules_detail::number(statements) +
                                            " statements, threshold is " + function_rules_detail::number(threshold),
                                        node));
  });
}

void check_parameter_count(LintContext& cx, ChildPool& pool, const TreeNodes& all, std::size_t threshold) {
  for_each_of_kind(all, Kind::LambdaExpr, [&](TSNode node) {
    std::size_t count = 0;
    {
      Children kids(pool, node);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (kind_of(kids[i]) != Kind::LambdaParams) continue;
        Children params(pool, kids[i]);
        for (std::size_t j = 0; j < params.size(); ++j) {
          const Kind k = kind_of(params[j]);
          // The whole text of the parameter must be "self" for it to be left out: self, a and b
          // count as 2.
          if ((k == Kind::LambdaParam || k == Kind::VariadicParam) && utf8_text(params[j], cx.source) != "self") {
            ++count;
          }
        }
        // Only the first parameter list is read. A lambda without one keeps a count of 0, which
        // exceeds no threshold.
        break;
      }
    }
    if (count <= threshold) return;
    cx.diagnostics.push_back(finding_at(cx, "I203",
                                        "Function has " + function_rules_detail::number(count) +
                                            " parameters, threshold is " + function_rules_detail::number(threshold),
                                        node));
  });
}

}  // namespace brisel::tools
