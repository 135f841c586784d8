// The control-flow-graph stage of the semantic driver: the program's
// top-level statements go into a graph named "analyze", are analysed there,
// and come back as the statements of a new Program, which is what the stage
// always returns (a single statement comes back as a one-statement
// Program). In between, in this order: dominators, SSA form, loop-invariant
// code motion (the SSA form built again when it moved code), dead-store
// elimination (dead stores become Nops, which the rebuild leaves out) and
// value numbering.
#pragma once

#include "brisel_core/src/ir/ir.h"

namespace brisel::cfg {

ir::IR run_cfg_stage(ir::IR tree);

}  // namespace brisel::cfg
