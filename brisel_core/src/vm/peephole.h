// The peephole pass that every finished unit goes through: jump threading,
// removal of jumps to the next instruction, of unreachable code, of a pure
// push (`DupTop`, `LoadConst`, `LoadLocal`) followed by `PopTop`, of the
// `DupTop` and `PopTop` around a `StoreLocal`, a conditional jump over an
// unconditional one turned into one jump, and of `Nop`s, with every jump
// re-targeted.
#pragma once

#include <cstdint>
#include <vector>

#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

struct PeepholeResult {
  std::vector<Instruction> instructions;
  std::vector<std::uint32_t> line_table;  // one entry per kept instruction
};

// Never fails. The line table may be shorter than the code (a missing entry
// reads as 0). Jump targets beyond the code are clamped to its end; a jump
// whose target was removed lands on the next kept instruction (or the end).
// Constants are not folded and nothing is reordered.
PeepholeResult peephole(std::vector<Instruction> instructions, std::vector<std::uint32_t> line_table);

}  // namespace brisel::vm
