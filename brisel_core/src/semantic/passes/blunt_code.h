// Pass "blunt_code": removes logic that its own operands decide.
//   not (a == b)        -> a != b (and not (a != b) -> a == b), keeping the
//                          inner test's arguments, span and tail mark
//   and / or of two Bool literals -> the Bool result
//   x and not x, not x and x      -> False   (x a literal or a Ref;
//   x or not x,  not x or x       -> True     equality is ir_eq, so two
//                                             Refs must share their span)
//   if chain whose first condition is a literal:
//     true  -> the first body
//     false -> the remaining chain (a new OpIf without span or kwargs), or
//              the else part, or None when there is neither
#pragma once

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/semantic/passes/pass.h"

namespace brisel::semantic::passes {

ir::IR blunt_code(ir::IR tree);

extern const OptimizationPass kBluntCode;

}  // namespace brisel::semantic::passes
