/*
 * Decides the truth of a literal from its kind and value alone, so that passes can settle
 * conditions early; kinds the switch does not name stay undecided.
 */
#include "brisel_core/src/semantic/passes/pass.h"

namespace brisel::semantic::passes {

std::optional<bool> literal_truthiness(const ir::IR& node) {
  switch (node.kind()) {
    case ir::Kind::Int: return node.get<ir::Int>().value != 0;
    case ir::Kind::Float: return !(node.get<ir::Float>().value == 0.0);
    case ir::Kind::String: return !node.get<ir::String>().value.empty();
    case ir::Kind::Bool: return node.get<ir::Bool>().value;
    case ir::Kind::None: return false;
    default: return std::nullopt;
  }
}

}  // namespace brisel::semantic::passes
