/*
 * Finds if chains in which an arm that can fall through comes after one that cannot, and reports
 * the later arm's clause. The if nodes come from a prepared list or from a walk of the subtree,
 * and each chain is flattened into its arms before they are compared. The exit test is mutually
 * recursive: a block asks its last named child, and an if or match statement asks the blocks of
 * its arms.
 */
#include "brisel_tools/src/lint_cfg/redundant_else.h"

#include <cstdint>
#include <optional>
#include <string>

#include "brisel_core/src/parser/utils.h"
#include "brisel_tools/src/linter/nodes.h"

namespace brisel::tools {
namespace redundant_else_detail {

// Calls `visit` on each child of `node` in order, read from the node
// records (indexing children one by one costs the whole row up to each, a
// new cursor an allocation).
template <class Visit>
void for_each_child(TSNode node, Visit&& visit) {
  for (const TSNode& child : parser::all_children(node)) visit(child);
}

struct Branch {
  TSNode block;
  TSNode clause;
  bool is_else;
};

// The arms of an if chain, in order.
std::vector<Branch> branches_of(TSNode node) {
  // An arm whose consequence or body field is absent is left out, so the arms around it become
  // neighbours in the result.
  std::vector<Branch> out;
  if (auto consequence = field_child(node, "consequence")) out.push_back({*consequence, node, false});
  for_each_child(node, [&](TSNode child) {
    const Kind k = kind_of(child);
    if (k == Kind::ElifClause) {
      if (auto c = field_child(child, "consequence")) out.push_back({*c, child, false});
    } else if (k == Kind::ElseClause) {
      if (auto body = field_child(child, "body")) out.push_back({*body, child, true});
    }
  });
  return out;
}

void check_chain(TSNode node, const SourceLines& lines, Findings& diagnostics) {
  const std::vector<Branch> branches = branches_of(node);
  if (branches.size() < 2) return;
  std::vector<bool> exits;
  exits.reserve(branches.size());
  for (const Branch& b : branches) exits.push_back(block_always_exits(b.block));
  // Stays true once any arm exits. For an if that returns, an elif that raises and an else that
  // assigns, `exits` is true, true, false: i = 1 passes and i = 2 is reported. The first arm is
  // never reported.
  bool previous_exits = false;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (previous_exits && !exits[i]) {
      // tree-sitter counts from 0 and the diagnostic from 1, so a clause at row 4, column 0 is
      // reported at 5:1.
      const TSPoint at = ts_node_start_point(branches[i].clause);
      const std::size_t line = static_cast<std::size_t>(at.row) + 1;
      const char* message =
          branches[i].is_else
              ? "redundant else: previous branch always exits; flatten this block to the enclosing scope"
              : "redundant elif: previous branch always exits; this can be a top-level if";
      Diagnostic d = make_diagnostic("W313", message, line, static_cast<std::size_t>(at.column) + 1);
      if (at.row < lines.size()) d.source_line = std::string(lines[at.row]);
      diagnostics.push_back(std::move(d));
      return;  // one finding per chain
    }
    previous_exits = previous_exits || exits[i];
  }
}

// A guarded arm must still exit, but its pattern is no catch-all, since a false guard passes the
// value on to the next arm. A match without arms yields false because `has_catch_all` is never
// set.
bool match_always_exits(TSNode node) {
  bool all_exit = true;
  bool has_catch_all = false;
  for_each_child(node, [&](TSNode c) {
    if (kind_of(c) != Kind::MatchCase) return;
    const bool guarded = field_child(c, "guard").has_value();
    std::optional<TSNode> body;
    for_each_child(c, [&](TSNode k) {
      if (kind_of(k) == Kind::Block) {
        body = k;
      } else if (!guarded && pattern_kind_is_catch_all(ts_node_type(k), k)) {
        has_catch_all = true;
      }
    });
    all_exit = body ? all_exit && block_always_exits(*body) : false;
  });
  return all_exit && has_catch_all;
}

// Without an else the answer is false even if each arm returns: control goes on when no condition
// holds.
bool if_always_exits(TSNode node) {
  auto consequence = field_child(node, "consequence");
  if (!consequence || !block_always_exits(*consequence)) return false;
  bool has_else = false;
  bool all_exit = true;
  for_each_child(node, [&](TSNode child) {
    const Kind k = kind_of(child);
    if (!all_exit) return;
    if (k == Kind::ElifClause) {
      auto c = field_child(child, "consequence");
      if (!c || !block_always_exits(*c)) all_exit = false;
    } else if (k == Kind::ElseClause) {
      auto body = field_child(child, "body");
      if (!body || !block_always_exits(*body)) all_exit = false;
      has_else = true;
    }
  });
  return all_exit && has_else;
}

}  // namespace redundant_else_detail

void check_redundant_else(TSNode node, const SourceLines& lines, Findings& diagnostics,
                          const TreeNodes* nodes) {
  if (nodes) {
    for_each_of_kind(*nodes, Kind::IfExpr,
                     [&](TSNode n) { redundant_else_detail::check_chain(n, lines, diagnostics); });
    return;
  }
  // Pre-order on an explicit stack: long operator chains make deep trees.
  ChildPool pool(node);
  std::vector<TSNode> stack{node};
  std::vector<TSNode> kids;
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    if (kind_of(n) == Kind::IfExpr) redundant_else_detail::check_chain(n, lines, diagnostics);
    kids.clear();
    pool.append_children(n, kids);
    // Pushed in reverse so that the first child is popped first and findings come in source order.
    for (std::size_t i = kids.size(); i-- > 0;) stack.push_back(kids[i]);
  }
}

bool block_always_exits(TSNode block) {
  const std::uint32_t named = ts_node_named_child_count(block);
  if (named == 0) return false;
  return statement_always_exits(ts_node_named_child(block, named - 1));
}

bool statement_always_exits(TSNode node) {
  switch (kind_of(node)) {
    case Kind::Block: return block_always_exits(node);
    case Kind::Statement:
      return ts_node_named_child_count(node) > 0 && statement_always_exits(ts_node_named_child(node, 0));
    case Kind::Return:
    case Kind::Raise:
    case Kind::Break:
    case Kind::ContinueStmt: return true;
    case Kind::IfExpr: return redundant_else_detail::if_always_exits(node);
    case Kind::MatchExpr: return redundant_else_detail::match_always_exits(node);
    // Any other statement, a loop included, counts as falling through even if its body returns.
    default: return false;
  }
}

bool pattern_kind_is_catch_all(std::string_view kind, TSNode node) {
  if (kind == "pattern_var" || kind == "pattern_wildcard") return true;
  // Only groups and or-patterns are searched: `1 | _` matches everything through its second
  // alternative, while a variable inside a tuple pattern does not make the tuple a catch-all.
  if (kind != "pattern" && kind != "pattern_or") return false;
  const std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_child(node, i);
    if (pattern_kind_is_catch_all(ts_node_type(child), child)) return true;
  }
  return false;
}

}  // namespace brisel::tools
