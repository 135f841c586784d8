/*
 * Computes And and Or of two Bool literals on the spot. One predicate is both the gate of the
 * rewrite and the pass's rewrites_at, so the two cannot disagree. Children are reduced first, so
 * And(Or(false, true), true) becomes And(true, true) and then true in one run.
 */
#include "brisel_core/src/semantic/passes/strength_reduction.h"

#include <utility>

namespace brisel::semantic::passes {

namespace strength_impl {

bool reduces(const ir::IR& node) {
  const auto* op = node.as<ir::Op>();
  if (!op || op->args.size() != 2) return false;
  if (op->opcode != ir::IROpCode::And && op->opcode != ir::IROpCode::Or) return false;
  return op->args[0].is<ir::Bool>() && op->args[1].is<ir::Bool>();
}

ir::IR reduce_node(ir::IR node) {
  if (!reduces(node)) return node;
  const auto* op = node.as<ir::Op>();
  // reduces has checked the opcode, the argument count and both kinds, so neither pointer is null.
  const auto* a = op->args[0].as<ir::Bool>();
  const auto* b = op->args[1].as<ir::Bool>();
  const bool value = op->opcode == ir::IROpCode::And ? (a->value && b->value) : (a->value || b->value);
  return ir::IR(ir::Bool{value});
}

std::string_view name() { return "strength_reduction"; }

}  // namespace strength_impl

ir::IR strength_reduction(ir::IR tree) {
  return strength_impl::reduce_node(
      map_ir_children(std::move(tree), [](ir::IR child) { return strength_reduction(std::move(child)); }));
}

const OptimizationPass kStrengthReduction{strength_impl::name, strength_reduction, strength_impl::reduces,
                                         kind_bit(ir::Kind::Op)};

}  // namespace brisel::semantic::passes
