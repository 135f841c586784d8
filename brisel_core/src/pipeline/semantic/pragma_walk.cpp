#include "brisel_core/src/pipeline/semantic/pragma_walk.h"

#include <algorithm>
#include <array>
#include <vector>

#include "brisel_core/src/pipeline/semantic/pragma_validation.h"

namespace brisel::semantic {

std::optional<std::string> validate_ir_opcodes(const SemanticAnalyzer& analyzer, const ir::IR& tree) {
  std::array<bool, 256> known{};
  for (std::uint8_t code : analyzer.known_opcodes) known[code] = true;

  std::vector<const ir::IR*> stack{&tree};
  std::vector<const ir::IR*> children;
  while (!stack.empty()) {
    const ir::IR& node = *stack.back();
    stack.pop_back();
    if (const auto* op = node.as<ir::Op>()) {
      if (!known[static_cast<std::uint8_t>(op->opcode)]) {
        return "Unknown opcode: " + std::string(ir::ir_opcode_name(op->opcode));
      }
      if (op->opcode == ir::IROpCode::Pragma && op->args.size() >= 2) {
        if (auto error = validate_pragma(op->args, op->start_byte)) return error;
      }
    }
    children.clear();
    ir::for_each_child(node, [&](const ir::IR& child) { children.push_back(&child); });
    std::reverse(children.begin(), children.end());
    stack.insert(stack.end(), children.begin(), children.end());
  }
  return std::nullopt;
}

}  // namespace brisel::semantic
