// Pass "constant_folding": an Op whose arguments are all literals becomes
// the literal the operation yields at run time, for arithmetic, comparison,
// bitwise and logical operators. Wherever the run-time result is in doubt
// the node stays: a zero divisor, an integer result outside 64 bits, an
// unordered float comparison, operand kinds the table does not name.
//
// Integer arithmetic is exact (floor division and remainder take the
// divisor's sign; powers only for exponents 0..20, negative exponents give
// the float power); Int mixed with Float is float arithmetic; shifts only
// for counts 0..63, and a left shift must lose no bits. A String repeated
// by a non-negative Int folds unless the result would pass 1 MiB. And / Or
// of two literals of decided truthiness give the Bool of the truth values,
// Not the negated truth. Comparisons fold for Int/Float pairs (the Int
// converted to a double), String pairs (byte order) and Bool pairs.
// Folding is bottom-up, so nested constant expressions collapse in one run.
#pragma once

#include <cstddef>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/semantic/passes/pass.h"

namespace brisel::semantic::passes {

// The largest text a folded repetition may produce.
inline constexpr std::size_t kMaxFoldedTextBytes = std::size_t{1} << 20;

ir::IR constant_folding(ir::IR tree);

extern const OptimizationPass kConstantFolding;

}  // namespace brisel::semantic::passes
