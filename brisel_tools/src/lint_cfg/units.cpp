/*
 * Lists the function bodies of a syntax tree with their parameters and ancestors, and gathers the
 * names that code binds outside nested functions. Both jobs use a pre-order walk on an explicit
 * stack, but the unit walk goes on into functions to find inner ones, while the name walk stops at
 * them. For names, each visited node adds just what its own kind binds, and the walk reaches its
 * children separately.
 */
#include "brisel_tools/src/lint_cfg/units.h"

#include <cstddef>
#include <string>
#include <utility>

#include "brisel_tools/src/linter/nodes.h"

namespace brisel::tools {
namespace units_detail {

bool is_function_kind(Kind k) { return k == Kind::LambdaExpr || k == Kind::StructMethod || k == Kind::UnionMethod; }

void insert_text(TSNode node, std::string_view source, CodeSet& names) {
  names.insert(std::string(utf8_text(node, source)));
}

// The names one node binds by its own kind, not those of its children.
void own_scope_names(ChildPool& pool, TSNode node, std::string_view source, CodeSet& names) {
  switch (kind_of(node)) {
    case Kind::ForStmt: {
      Children kids(pool, node);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (kind_of(kids[i]) == Kind::UnpackTarget) {
          collect_target_names(kids[i], source, names);
          break;
        }
      }
      return;
    }
    case Kind::Assignment: {
      Children kids(pool, node);
      // The last `=` parts targets from value. In `a = b = f()` the children are a, =, b, =, f(),
      // so `last_equals` is 3 and the names come from children 0 to 2. If it keeps its starting
      // value, kids.size(), there is no `=` and nothing is bound.
      std::size_t last_equals = kids.size();
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (kind_of(kids[i]) == Kind::EqualsToken && !ts_node_is_named(kids[i])) last_equals = i;
      }
      if (last_equals == kids.size()) return;
      for (std::size_t i = 0; i < last_equals; ++i) collect_target_names(kids[i], source, names);
      return;
    }
    case Kind::ExceptClause:
      if (auto binding = field_child(node, "binding"); binding && kind_of(*binding) == Kind::Identifier) {
        insert_text(*binding, source, names);
      }
      return;
    case Kind::StructStmt:
    case Kind::TraitStmt:
      if (auto name = field_child(node, "name"); name && kind_of(*name) == Kind::Identifier) {
        insert_text(*name, source, names);
      }
      return;
    case Kind::MatchCase: {
      Children kids(pool, node);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        // Just the first pattern is read here; names assigned in the arm's body are found when the
        // walk gets to those nodes.
        if (is_case_pattern(kind_of(kids[i]))) {
          collect_pattern_bindings(kids[i], source, names);
          break;
        }
      }
      return;
    }
    default: return;
  }
}

}  // namespace units_detail


bool is_function_node(TSNode node) { return units_detail::is_function_kind(kind_of(node)); }

namespace units_detail {

// Pre-order from the stack's nodes (each with its depth) on; `path` holds
// the ancestors of the node being visited, the walk's root first.
void walk_units(ChildPool& pool, std::vector<std::pair<TSNode, std::size_t>> stack, std::vector<TSNode> path,
                std::string_view source, std::vector<LintUnit>& units) {
  std::vector<TSNode> kids;
  while (!stack.empty()) {
    const auto [n, depth] = stack.back();
    stack.pop_back();
    // Cuts off the branch just finished. After root, A and A's child, `path` holds three nodes;
    // popping A's sibling at depth 1 leaves only the root, its sole ancestor.
    path.resize(depth);
    if (is_function_node(n)) {
      Children children(pool, n);
      for (std::size_t i = 0; i < children.size(); ++i) {
        // A function without a block gives no unit, yet its children are still walked, so
        // functions nested in it are found.
        if (kind_of(children[i]) != Kind::Block) continue;
        LintUnit unit{children[i], collect_unit_params(n, source), {}};
        unit.ancestors.reserve(path.size() + 1);
        unit.ancestors.push_back(n);
        // `path` runs from the root inward and `ancestors` the other way: a path of module,
        // statement gives function, statement, module.
        for (std::size_t a = path.size(); a-- > 0;) unit.ancestors.push_back(path[a]);
        units.push_back(std::move(unit));
        break;
      }
    }
    path.push_back(n);
    kids.clear();
    pool.append_children(n, kids);
    for (std::size_t i = kids.size(); i-- > 0;) stack.emplace_back(kids[i], depth + 1);
  }
}

}  // namespace units_detail

void collect_lint_units(TSNode node, std::string_view source, std::vector<LintUnit>& units) {
  ChildPool pool(node);
  units_detail::walk_units(pool, {{node, 0}}, {}, source, units);
}

void collect_lint_units_of(TSNode root, std::span<const TSNode> tops, std::string_view source,
                           std::vector<LintUnit>& units) {
  ChildPool pool(root);
  std::vector<std::pair<TSNode, std::size_t>> stack;
  stack.reserve(tops.size());
  // Depth 1 matches the path that already holds `root`; with depth 0 the resize in walk_units
  // would drop the root from each unit's ancestors. The root itself is never visited, so it yields
  // no unit.
  for (std::size_t i = tops.size(); i-- > 0;) stack.emplace_back(tops[i], 1);
  units_detail::walk_units(pool, std::move(stack), {root}, source, units);
}

std::vector<UnitParam> collect_unit_params(TSNode function_node, std::string_view source) {
  std::vector<UnitParam> params;
  ChildPool pool(function_node);
  Children kids(pool, function_node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (kind_of(kids[i]) != Kind::LambdaParams) continue;
    Children items(pool, kids[i]);
    for (std::size_t j = 0; j < items.size(); ++j) {
      const Kind k = kind_of(items[j]);
      if (k != Kind::LambdaParam && k != Kind::VariadicParam) continue;
      if (auto name = field_child(items[j], "name"); name && kind_of(*name) == Kind::Identifier) {
        // The node kept is the name's identifier, not the whole parameter, so positions taken from
        // it point at the name.
        params.push_back(UnitParam{std::string(utf8_text(*name, source)), *name});
      }
    }
    break;
  }
  return params;
}

void collect_scope_names(TSNode node, TSNode skip, std::string_view source, CodeSet& names) {
  ChildPool pool(node);
  std::vector<TSNode> stack{node};
  std::vector<TSNode> kids;
  const bool skipping = !ts_node_is_null(skip);
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    // The test covers the starting node too: passing a function node collects nothing, so a
    // function's own names have to be collected from its body.
    if ((skipping && ts_node_eq(n, skip)) || is_function_node(n)) continue;
    units_detail::own_scope_names(pool, n, source, names);
    kids.clear();
    pool.append_children(n, kids);
    for (std::size_t i = kids.size(); i-- > 0;) stack.push_back(kids[i]);
  }
}

void collect_pattern_bindings(TSNode pattern, std::string_view source, CodeSet& names) {
  switch (kind_of(pattern)) {
    case Kind::PatternVar:
      if (ts_node_child_count(pattern) > 0) {
        const TSNode first = ts_node_child(pattern, 0);
        if (kind_of(first) == Kind::Identifier) units_detail::insert_text(first, source, names);
      }
      return;
    case Kind::Identifier: {
      const std::string_view text = utf8_text(pattern, source);
      // In a pattern such as `Some(x)`, an identifier `Some` is passed over as upper-case and `x`
      // is bound. The PatternVar case above has no such filter.
      if (text != "_" && !starts_upper_case(text)) names.insert(std::string(text));
      return;
    }
    case Kind::Pattern:
    case Kind::PatternOr:
    case Kind::PatternEnum:
    case Kind::PatternStar:
    case Kind::PatternTuple:
    case Kind::PatternItems:
    case Kind::PatternStruct: {
      const std::uint32_t count = ts_node_child_count(pattern);
      for (std::uint32_t i = 0; i < count; ++i) collect_pattern_bindings(ts_node_child(pattern, i), source, names);
      return;
    }
    default: return;
  }
}

}  // namespace brisel::tools
