// The pragma walk: a pre-order walk over the whole tree (children in the
// order of the optimisation passes' child walk) that stops at the first
// error. Every Op's opcode must be one the analyser knows, else
// "Unknown opcode: {name}"; every Pragma Op with at least two arguments must
// pass validate_pragma.
#pragma once

#include <optional>
#include <string>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"

namespace brisel::semantic {

std::optional<std::string> validate_ir_opcodes(const SemanticAnalyzer& analyzer, const ir::IR& tree);

}  // namespace brisel::semantic
