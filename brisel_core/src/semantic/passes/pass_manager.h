// The pass manager: runs its passes in order, round after round, until a
// round leaves the tree structurally equal (ir_eq) to what it was, or until
// `max_iterations` rounds have run; the tree of the last round is the
// result either way. When every pass has `rewrites_at`, a round runs only
// while some pass would rewrite some node (a tree already at its fixed point
// runs none); otherwise each round compares the tree with a copy taken
// before it, and a tree that never equals its own copy (one holding a NaN
// literal) runs every round.
#pragma once

#include <vector>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/semantic/passes/pass.h"

namespace brisel::semantic::passes {

struct PassManager {
  std::vector<const OptimizationPass*> passes;
  unsigned max_iterations = 10;

  ir::IR run(ir::IR tree) const;
};

// blunt_code, constant_folding, strength_reduction, block_flattening and
// dead_code_elimination, at most 10 rounds.
PassManager standard_pass_manager();

}  // namespace brisel::semantic::passes
