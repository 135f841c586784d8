// Pass "dead_code_elimination": control flow that literals decide.
//   OpIf   first condition true -> its body; every condition false (or no
//          branches) -> the else part, or None without one; otherwise the
//          node stays (branches are never removed one by one)
//   OpWhile with a false condition -> None
//   OpBlock without statements    -> None
//   OpMatch (subject, cases): cases whose guard is false are dropped; a true
//          guard becomes None; an unguarded (or true-guarded) PatternVar or
//          PatternWildcard case ends the list. When nothing is left the
//          original cases stay (as a Tuple). A lone unguarded wildcard case
//          collapses to its body, evaluated after the subject unless the
//          subject is a literal.
// Truth is literal_truthiness; undecided conditions and guards keep things
// as they are.
#pragma once

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/semantic/passes/pass.h"

namespace brisel::semantic::passes {

ir::IR dead_code_elimination(ir::IR tree);

// `body` when the subject is a literal, else OpBlock[subject, body] (no
// keywords, no tail mark, span 0:0) so the subject is still evaluated.
ir::IR collapse_wildcard_match(ir::IR subject, ir::IR body);

extern const OptimizationPass kDeadCodeElimination;

}  // namespace brisel::semantic::passes
