// Small facts about IR statements that the SSA form and the passes over it
// share, and a walk over a subtree that keeps its own stack (a statement
// may be nested as deeply as the front end allows).
#pragma once

#include <vector>

#include "brisel_core/src/ir/ir.h"

namespace brisel::cfg {

inline bool is_op(const ir::IR& node, ir::IROpCode opcode) {
  const auto* op = node.as<ir::Op>();
  return op && op->opcode == opcode;
}

// An Int, Float, String, Bool or None literal (not Bytes).
inline bool is_scalar_literal(const ir::IR& node) {
  switch (node.kind()) {
    case ir::Kind::Int: case ir::Kind::Float: case ir::Kind::String: case ir::Kind::Bool: case ir::Kind::None:
      return true;
    default:
      return false;
  }
}

// Depth-first preorder over `root` and its descendants, children in field
// order (ir::for_each_child). `visit(node)` returns whether to go into the
// node's children.
template <class F>
void walk_preorder(const ir::IR& root, F&& visit) {
  std::vector<const ir::IR*> stack{&root};
  std::vector<const ir::IR*> children;
  while (!stack.empty()) {
    const ir::IR* node = stack.back();
    stack.pop_back();
    if (!visit(*node)) continue;
    children.clear();
    ir::for_each_child(*node, [&](const ir::IR& child) { children.push_back(&child); });
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

// visit(name) for every Ref of the subtree, in walk order.
template <class F>
void for_each_ref(const ir::IR& root, F&& visit) {
  walk_preorder(root, [&](const ir::IR& node) {
    if (const auto* ref = node.as<ir::Ref>()) {
      visit(ref->name);
      return false;
    }
    return true;
  });
}

}  // namespace brisel::cfg
