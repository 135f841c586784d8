#include "brisel_core/src/semantic/passes/pass_manager.h"

#include <utility>

#include "brisel_core/src/semantic/passes/block_flattening.h"
#include "brisel_core/src/semantic/passes/blunt_code.h"
#include "brisel_core/src/semantic/passes/constant_folding.h"
#include "brisel_core/src/semantic/passes/dead_code_elimination.h"
#include "brisel_core/src/semantic/passes/strength_reduction.h"

namespace brisel::semantic::passes {

ir::IR PassManager::run(ir::IR tree) const {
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
