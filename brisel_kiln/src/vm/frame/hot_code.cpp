#include "brisel_kiln/src/vm/frame/hot_code.h"

namespace brisel::kiln::vm {
namespace {

using brisel::vm::Instruction;
using brisel::vm::VMOpCode;

// The fused opcode for `first` followed by `second`; 0 when the pair has none.
std::uint8_t fused_opcode(VMOpCode first, VMOpCode second) {
  const bool local = first == VMOpCode::LoadLocal;
  if (!local && first != VMOpCode::LoadConst) return 0;
  FusedOp op = FusedOp::End;
#define BRISEL_FUSED_ON(opcode) case VMOpCode::opcode:
#define BRISEL_FUSED_ARM(name, cases)                          \
  cases                                                        \
    op = local ? FusedOp::Local##name : FusedOp::Const##name;  \
    break;
  switch (second) {
    case VMOpCode::StoreLocal:
      op = local ? FusedOp::LocalStore : FusedOp::ConstStore;
      break;
    case VMOpCode::GetAttr:
      if (!local) return 0;
      op = FusedOp::LocalGetAttr;
      break;
    BRISEL_FUSED_BINARIES(BRISEL_FUSED_ARM)
    default:
      return 0;
  }
#undef BRISEL_FUSED_ARM
#undef BRISEL_FUSED_ON
  return static_cast<std::uint8_t>(op);
}

}  // namespace

std::vector<Instruction> fuse_hot_pairs(std::span<const Instruction> code) {
  std::vector<Instruction> hot(code.begin(), code.end());
  for (std::size_t i = 0; i + 1 < code.size();) {
    if (const std::uint8_t op = fused_opcode(code[i].opcode, code[i + 1].opcode)) {
      hot[i].opcode = static_cast<VMOpCode>(op);
      i += 2;  // the second of the pair is never the first of another
    } else {
      ++i;
    }
  }
  return hot;
}

}  // namespace brisel::kiln::vm
