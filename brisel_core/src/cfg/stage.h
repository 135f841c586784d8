// The control-flow-graph stage of the semantic driver: the program's
// top-level statements go into a graph named "analyze", are analysed there,
// and come back as the statements of a new Program, which is what the stage
// always returns (a single statement comes back as a one-statement
// Program).
#pragma once

#include "brisel_core/src/ir/ir.h"

namespace brisel::cfg {

ir::IR run_cfg_stage(ir::IR tree);

}  // namespace brisel::cfg
