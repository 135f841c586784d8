// Pass "block_flattening": an inner OpBlock among the statements of an
// OpBlock or a Program is spliced into the outer list (its keyword
// arguments dropped) unless it holds an assignment, which keeps it whole so
// that the names it binds stay where they were. An empty inner block in
// last place also stays: it gives the outer list its value (None). The
// outer node keeps its opcode, keyword arguments, tail mark and span.
#pragma once

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/semantic/passes/pass.h"

namespace brisel::semantic::passes {

ir::IR block_flattening(ir::IR tree);

// Whether a SetLocals lies anywhere in the node, looking through List,
// Program, Tuple and the arguments and keyword values of every Op except
// OpLambda and FnDef (their bodies bind their own names); Call, Dict, Set,
// Slice, Broadcast and patterns are not searched.
bool contains_set_locals(const ir::IR& node);

extern const OptimizationPass kBlockFlattening;

}  // namespace brisel::semantic::passes
