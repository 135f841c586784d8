// The optimisation-pass interface, the child walk every pass uses, and the
// truthiness of literal nodes.
//
// A pass is a table of operations: `name` gives its fixed name and `run`
// takes a tree by value and returns the rewritten tree. `rewrites_at`, when
// the pass has it, tells whether the pass's own rewrite of one node (the
// step `run` takes after the node's children) would change that node as it
// stands; it never says no where the rewrite would change something, so a
// tree on which it says no everywhere is one that `run` gives back
// unchanged. Passes hold no state and never fail. Every pass rewrites bottom-up: `run` first applies itself
// to each direct child through map_ir_children, then rewrites the node, so a
// node sees its children already rewritten.
//
// Passes recurse once per tree level; the trees they see come from the
// syntax front end, whose nesting is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "brisel_core/src/ir/ir.h"

namespace brisel::semantic::passes {

// A set of node kinds, one bit per ir::Kind.
using KindMask = std::uint32_t;
constexpr KindMask kind_bit(ir::Kind k) { return KindMask{1} << static_cast<unsigned>(k); }
inline constexpr KindMask kAllKinds = ~KindMask{0};

struct OptimizationPass {
  std::string_view (*name)();
  ir::IR (*run)(ir::IR tree);
  bool (*rewrites_at)(const ir::IR& node) = nullptr;
  // The kinds of node at which rewrites_at can say yes; at the others it
  // is not asked (the pass manager's walk asks every pass at every node).
  KindMask rewrites_kinds = kAllKinds;
};

// The node rebuilt with `f` (IR -> IR) applied to each direct child, in this
// order: Op arguments then keyword values (keys and order kept); the
// elements of List, Program, Tuple, Set, PatternOr, PatternTuple; each Dict
// key then its value; Call callee, arguments, keyword values;
// PatternLiteral's node; Slice's three parts; Broadcast target (when
// present), operator, operand (when present). Every other field (opcode,
// tail mark, positions, broadcast kind) is kept; leaves come back as they
// were.
template <class F>
ir::IR map_ir_children(ir::IR node, F&& f) {
  ir::for_each_child(node, [&](ir::IR& child) { child = f(std::move(child)); });
  return node;
}

// One of the eight literal variants (Int, Float, String, Bytes, Bool, None,
// Decimal, Imaginary).
inline bool is_literal(const ir::IR& node) { return static_cast<unsigned>(node.kind()) <= 7; }

// true / false for Int (non-zero), Float (not equal to 0.0, so a NaN is
// true and -0.0 false), String (non-empty), Bool and None (false); nothing
// (undecided) for Bytes, Decimal, Imaginary and every non-literal.
std::optional<bool> literal_truthiness(const ir::IR& node);

// True for an Op node with this opcode.
inline bool is_op(const ir::IR& node, ir::IROpCode opcode) {
  const auto* op = node.as<ir::Op>();
  return op != nullptr && op->opcode == opcode;
}

}  // namespace brisel::semantic::passes
