// Pass "strength_reduction": And / Or of exactly two Bool literals becomes
// the Bool result. (Other literal operands are constant folding's.)
#pragma once

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/semantic/passes/pass.h"

namespace brisel::semantic::passes {

ir::IR strength_reduction(ir::IR tree);

extern const OptimizationPass kStrengthReduction;

}  // namespace brisel::semantic::passes
