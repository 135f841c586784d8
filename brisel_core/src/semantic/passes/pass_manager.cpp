#include "brisel_core/src/semantic/passes/pass_manager.h"

#include <algorithm>
#include <utility>

#include "brisel_core/src/semantic/passes/block_flattening.h"
#include "brisel_core/src/semantic/passes/blunt_code.h"
#include "brisel_core/src/semantic/passes/constant_folding.h"
#include "brisel_core/src/semantic/passes/dead_code_elimination.h"
#include "brisel_core/src/semantic/passes/strength_reduction.h"

namespace brisel::semantic::passes {

namespace {

// The passes' questions, and the kinds at which some pass may say yes.
struct Askers {
  const std::vector<const OptimizationPass*>& passes;
  KindMask kinds;
};

bool any_rewrites_at(const Askers& ask, const ir::IR& node);

// Whether the walk has anything to ask at or below a node of this kind: not
// at a leaf no pass asks about (most of an operation's children).
inline bool worth_a_visit(const Askers& ask, ir::Kind kind) {
  return (ask.kinds & kind_bit(kind)) || ir::kind_has_children(kind);
}

bool any_rewrites_at(const Askers& ask, const ir::IR& node) {
  const ir::Kind kind = node.kind();
  if (ask.kinds & kind_bit(kind)) {
    for (const OptimizationPass* pass : ask.passes) {
      if ((pass->rewrites_kinds & kind_bit(kind)) && pass->rewrites_at(node)) return true;
    }
  }
  if (kind == ir::Kind::Op) {
    // Most nodes with children: their children in for_each_child's order.
    const auto& op = node.get<ir::Op>();
    for (const ir::IR& child : op.args) {
      if (worth_a_visit(ask, child.kind()) && any_rewrites_at(ask, child)) return true;
    }
    for (const auto& e : op.kwargs) {
      if (worth_a_visit(ask, e.value.kind()) && any_rewrites_at(ask, e.value)) return true;
    }
    return false;
  }
  if (!ir::kind_has_children(kind)) return false;
  bool found = false;
  ir::for_each_child(node, [&](const ir::IR& child) { found = found || any_rewrites_at(ask, child); });
  return found;
}

}  // namespace

ir::IR PassManager::run(ir::IR tree) const {
  // When every pass can tell where it would rewrite, one read-only walk
  // decides whether a round would change anything: a round on a tree
  // where no pass rewrites any node gives it back as it was, so the walk
  // stands for the copy and the comparison. A round that rewrites
  // something changes a node's kind, opcode or number of items, which the
  // comparison would have seen too, so the rounds end where they did.
  const bool all_tell =
      std::all_of(passes.begin(), passes.end(), [](const OptimizationPass* p) { return p->rewrites_at != nullptr; });
  if (all_tell) {
    KindMask kinds = 0;
    for (const OptimizationPass* p : passes) kinds |= p->rewrites_kinds;
    const Askers ask{passes, kinds};
    for (unsigned round = 0; round < max_iterations; ++round) {
      if (!any_rewrites_at(ask, tree)) break;
      for (const OptimizationPass* pass : passes) tree = pass->run(std::move(tree));
    }
    return tree;
  }
  for (unsigned round = 0; round < max_iterations; ++round) {
    const ir::IR before = ir::ir_clone(tree);
    for (const OptimizationPass* pass : passes) tree = pass->run(std::move(tree));
    if (ir::ir_eq(tree, before)) break;
  }
  return tree;
}

PassManager standard_pass_manager() {
  return PassManager{{&kBluntCode, &kConstantFolding, &kStrengthReduction, &kBlockFlattening, &kDeadCodeElimination},
                     10};
}

}  // namespace brisel::semantic::passes
