#include "brisel_core/src/pipeline/semantic/pragma_walk.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "brisel_core/src/pipeline/semantic/closing_rewrites.h"
#include "brisel_core/src/pipeline/semantic/pragma_validation.h"

namespace brisel::semantic {

std::optional<std::string> validate_ir_opcodes(const SemanticAnalyzer& analyzer, const ir::IR& tree) {
  return validate_ir_opcodes(analyzer, tree, nullptr);
}

std::optional<std::string> validate_ir_opcodes(const SemanticAnalyzer& analyzer, const ir::IR& tree,
                                               bool* closing_needed) {
  // One flag for each value a std::uint8_t can hold, so the lookup per node is a plain index that
  // cannot leave the array.
  std::array<bool, 256> known{};
  for (std::uint8_t code : analyzer.known_opcodes) known[code] = true;
  // Once some node needs the closing rewrites the rest are not asked.
  bool closing = closing_needed == nullptr;

  std::vector<const ir::IR*> stack{&tree};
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
    if (!closing) closing = closing_rewrite_at(node);
    // The children go on in reverse, so that they come off in order (an
    // operation's pushed back to front, for_each_child's order reversed).
    if (const auto* op = node.as<ir::Op>()) {
      // Keyword values are pushed first and therefore visited after the positional arguments.
      for (auto e = op->kwargs.entries().rbegin(); e != op->kwargs.entries().rend(); ++e) stack.push_back(&e->value);
      for (auto a = op->args.rbegin(); a != op->args.rend(); ++a) stack.push_back(&*a);
      continue;
    }
    if (!ir::kind_has_children(node.kind())) continue;
    const std::size_t first = stack.size();
    ir::for_each_child(node, [&](const ir::IR& child) { stack.push_back(&child); });
    // Only the part pushed for this node is turned: children a, b become b, a, and a comes off
    // next. Entries below first belong to nodes still waiting.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
  // Not reached on an error, so the caller's flag then keeps its old value.
  if (closing_needed != nullptr) *closing_needed = closing;
  return std::nullopt;
}

}  // namespace brisel::semantic
