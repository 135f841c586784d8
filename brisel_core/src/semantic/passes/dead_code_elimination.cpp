/*
 * Removes branches, loops, blocks and match cases whose outcome literals already settle. The pass
 * rewrites a node's children first and then hands the node to one dispatcher, which picks the
 * rewrite by opcode. A rewrite returns a replacement or nothing; with nothing the node stands,
 * possibly with its case list changed in place. Read-only predicates test the same conditions
 * without touching the tree, so a change to a rewrite needs the same change in its predicate, or
 * the pass manager may stop too early or run idle rounds.
 */
#include "brisel_core/src/semantic/passes/dead_code_elimination.h"

#include <optional>
#include <utility>

namespace brisel::semantic::passes {

ir::IR collapse_wildcard_match(ir::IR subject, ir::IR body) {
  if (is_literal(subject)) return body;
  return ir::IR(ir::Op(ir::IROpCode::OpBlock, ir::nodes(std::move(subject), std::move(body))));
}

namespace dce_impl {

using ir::IR;
using ir::IROpCode;

const ir::Nodes* sequence_items(const IR& node) {
  if (const auto* l = node.as<ir::List>()) return &l->items;
  if (const auto* t = node.as<ir::Tuple>()) return &t->items;
  return nullptr;
}

ir::Nodes* sequence_items(IR& node) {
  if (auto* l = node.as<ir::List>()) return &l->items;
  if (auto* t = node.as<ir::Tuple>()) return &t->items;
  return nullptr;
}

// An empty result means the OpIf stays. Parts are moved out of op only on the paths that return a
// replacement, so a kept node is still whole.
std::optional<IR> eliminate_if(ir::Op& op) {
  if (op.args.empty()) return std::nullopt;
  ir::Nodes* branches = sequence_items(op.args[0]);
  if (!branches) return std::nullopt;
  if (!branches->empty()) {
    auto* first = (*branches)[0].as<ir::Tuple>();
    if (first && first->items.size() >= 2 && literal_truthiness(first->items[0]) == std::optional<bool>(true)) {
      return std::move(first->items[1]);
    }
  }
  // A true condition after a false one is not acted on: [(false, A), (true, B)] fails here at the
  // second pair and the node stays. An empty list passes straight through to the else part.
  for (IR& branch : *branches) {
    const auto* pair = branch.as<ir::Tuple>();
    if (!pair || pair->items.empty() || literal_truthiness(pair->items[0]) != std::optional<bool>(false)) {
      return std::nullopt;
    }
  }
  if (op.args.size() == 1) return IR(ir::None{});
  return std::move(op.args[1]);
}

bool ends_cases(const IR& pattern) { return pattern.is<ir::PatternVar>() || pattern.is<ir::PatternWildcard>(); }

std::optional<IR> eliminate_match(IR& node) {
  ir::Op& op = node.get<ir::Op>();
  if (op.args.size() != 2) return std::nullopt;
  ir::Nodes* cases = sequence_items(op.args[1]);
  if (!cases) return std::nullopt;
  ir::Nodes kept;
  // Cases are cloned, not moved, because the original list is needed again if none is kept.
  for (const IR& c : *cases) {
    const auto* parts = c.as<ir::Tuple>();
    if (!parts || parts->items.size() < 3) {
      kept.push_back(ir::ir_clone(c));
      continue;
    }
    const IR& pattern = parts->items[0];
    const IR& guard = parts->items[1];
    if (guard.is<ir::None>()) {
      kept.push_back(ir::ir_clone(c));
      if (ends_cases(pattern)) break;
      continue;
    }
    const std::optional<bool> truth = literal_truthiness(guard);
    if (truth == std::optional<bool>(false)) continue;
    if (truth == std::optional<bool>(true)) {
      kept.push_back(IR(ir::Tuple{ir::nodes(ir::ir_clone(pattern), ir::None{}, ir::ir_clone(parts->items[2]))}));
      if (ends_cases(pattern)) break;
      continue;
    }
    kept.push_back(ir::ir_clone(c));
  }
  if (kept.empty()) {
    if (op.args[1].is<ir::Tuple>()) return std::nullopt;
    op.args[1] = IR(ir::Tuple{std::move(*cases)});
    return std::nullopt;
  }
  // Guards (false, None, None) on patterns (literal, wildcard, variable) leave one case here: the
  // first is dropped and the second ends the list. A lone PatternVar case does not collapse; it
  // stays as a match of one case.
  if (kept.size() == 1) {
    auto& only = kept[0];
    auto* parts = only.as<ir::Tuple>();
    if (parts && parts->items.size() >= 3 && parts->items[1].is<ir::None>() &&
        parts->items[0].is<ir::PatternWildcard>()) {
      return collapse_wildcard_match(std::move(op.args[0]), std::move(parts->items[2]));
    }
  }
  // Nothing is returned, yet the node has changed: eliminate_node passes on the same node with its
  // new cases, and a List becomes a Tuple even when every case was kept.
  op.args[1] = IR(ir::Tuple{std::move(kept)});
  return std::nullopt;
}

// Whether eliminate_if would rewrite the OpIf.
bool if_eliminated(const ir::Op& op) {
  if (op.args.empty()) return false;
  const ir::Nodes* branches = sequence_items(op.args[0]);
  if (!branches) return false;
  if (!branches->empty()) {
    const auto* first = (*branches)[0].as<ir::Tuple>();
    if (first && first->items.size() >= 2 && literal_truthiness(first->items[0]) == std::optional<bool>(true)) {
      return true;
    }
  }
  for (const IR& branch : *branches) {
    const auto* pair = branch.as<ir::Tuple>();
    if (!pair || pair->items.empty() || literal_truthiness(pair->items[0]) != std::optional<bool>(false)) {
      return false;
    }
  }
  return true;
}

// Whether eliminate_match would leave the OpMatch other than it is: it
// drops or rewrites a case, ends the list early, collapses a lone wildcard
// case, or turns a List of cases into a Tuple.
bool match_eliminated(const ir::Op& op) {
  if (op.args.size() != 2) return false;
  const ir::Nodes* cases = sequence_items(op.args[1]);
  if (!cases) return false;
  // Counts what would be kept instead of building it; last_kept is read only when kept is 1, so it
  // is not null there.
  std::size_t kept = 0;
  const IR* last_kept = nullptr;
  bool rewritten = false;
  for (std::size_t i = 0; i < cases->size(); ++i) {
    const IR& c = (*cases)[i];
    const auto* parts = c.as<ir::Tuple>();
    if (!parts || parts->items.size() < 3) {
      ++kept;
      last_kept = &c;
      continue;
    }
    const IR& pattern = parts->items[0];
    const IR& guard = parts->items[1];
    if (guard.is<ir::None>()) {
      ++kept;
      last_kept = &c;
      if (ends_cases(pattern)) {
        // Ending the list counts as a change only when cases follow: with 3 cases, nothing is cut
        // at i = 2, but one case is at i = 1.
        if (i + 1 < cases->size()) rewritten = true;
        break;
      }
      continue;
    }
    const std::optional<bool> truth = literal_truthiness(guard);
    if (truth == std::optional<bool>(false)) {
      rewritten = true;
      continue;
    }
    // A true guard is turned into None, so the answer is settled here whatever the other cases do.
    if (truth == std::optional<bool>(true)) return true;
    ++kept;
    last_kept = &c;
  }
  const bool was_list = op.args[1].is<ir::List>();
  // With no case left the originals stay, so the dropped cases do not count, only the change from
  // List to Tuple.
  if (kept == 0) return was_list;
  if (kept == 1) {
    const auto* parts = last_kept->as<ir::Tuple>();
    if (parts && parts->items.size() >= 3 && parts->items[1].is<ir::None>() &&
        parts->items[0].is<ir::PatternWildcard>()) {
      return true;
    }
  }
  return was_list || rewritten;
}

// Whether eliminate_node would rewrite `node`.
bool eliminates(const IR& node) {
  const auto* op = node.as<ir::Op>();
  if (!op) return false;
  switch (op->opcode) {
    case IROpCode::OpIf: return if_eliminated(*op);
    case IROpCode::OpWhile:
      return !op->args.empty() && literal_truthiness(op->args[0]) == std::optional<bool>(false);
    case IROpCode::OpBlock: return op->args.empty();
    case IROpCode::OpMatch: return match_eliminated(*op);
    default: return false;
  }
}

IR eliminate_node(IR node) {
  auto* op = node.as<ir::Op>();
  if (!op) return node;
  switch (op->opcode) {
    case IROpCode::OpIf:
      if (auto r = eliminate_if(*op)) return std::move(*r);
      return node;
    case IROpCode::OpWhile:
      if (!op->args.empty() && literal_truthiness(op->args[0]) == std::optional<bool>(false)) return IR(ir::None{});
      return node;
    case IROpCode::OpBlock:
      if (op->args.empty()) return IR(ir::None{});
      return node;
    case IROpCode::OpMatch:
      if (auto r = eliminate_match(node)) return std::move(*r);
      return node;
    default:
      return node;
  }
}

std::string_view name() { return "dead_code_elimination"; }

}  // namespace dce_impl

ir::IR dead_code_elimination(ir::IR tree) {
  return dce_impl::eliminate_node(
      map_ir_children(std::move(tree), [](ir::IR child) { return dead_code_elimination(std::move(child)); }));
}

// eliminates says no at every kind but Op, which is why one bit is enough; a rewrite of another
// kind would need its bit here too.
const OptimizationPass kDeadCodeElimination{dce_impl::name, dead_code_elimination, dce_impl::eliminates,
                                            kind_bit(ir::Kind::Op)};

}  // namespace brisel::semantic::passes
