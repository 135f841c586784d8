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
// The same walk, which also sets *closing_needed to closing_rewrites_needed's
// answer for the tree when it finds no error: the driver reads the tree
// without changing it between the two, and a walk over a large tree costs
// mostly its reads of the nodes.
std::optional<std::string> validate_ir_opcodes(const SemanticAnalyzer& analyzer, const ir::IR& tree,
                                               bool* closing_needed);

}  // namespace brisel::semantic
