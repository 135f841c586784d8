/*
 * Runs the peephole pass over small hand-written programs and compares the resulting instructions
 * and line table with the expected ones. Each case gives input code, its line table and both
 * expected outputs; one loop at the end feeds them all through the pass. Jump arguments are
 * instruction indexes, so whenever an instruction is dropped the expected targets behind it shift
 * down as well. Many cases come as counterparts, one where a pattern is removed and one where a
 * jump into it or a side effect keeps it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/vm/opcode.h"
#include "brisel_core/src/vm/peephole.h"

namespace {

using brisel::vm::Instruction;
using Op = brisel::vm::VMOpCode;
namespace vm = brisel::vm;

// Short form for the tables below; arg stays 0 for opcodes whose argument plays no part in the
// case.
Instruction I(Op op, std::uint32_t arg = 0) { return Instruction{op, arg}; }

// Renders code as "Name arg; " pairs, so that a failed comparison prints readable instructions.
std::string show(const std::vector<Instruction>& code) {
  std::string s;
  for (const auto& i : code) s += std::string(vm::opcode_name(i.opcode)) + " " + std::to_string(i.arg) + "; ";
  return s;
}

struct Case {
  const char* what;
  std::vector<Instruction> in;
  std::vector<std::uint32_t> lines;
  std::vector<Instruction> out;
  // Holds exactly one entry for each instruction in out, even where the input table was empty.
  std::vector<std::uint32_t> out_lines;
};

// To trace a case, drop the removed instructions and renumber the targets. In the case of a
// conditional jump over a jump, JumpIfFalse 3 at index 1 skips Jump 5 at index 2, so the pair
// becomes JumpIfTrue 5; with index 2 gone, old index 5 is now 4, hence JumpIfTrue 4.
TEST(VmPeephole, Cases) {
  // Packed with distance 0, so the low 15 bits are clear and a case can set its own distance with
  // a plain OR.
  const std::uint32_t fri_hi = *vm::pack_for_range_int(1, 2, true, 0);  // bits 15-31
  // In the range loop case the head at index 0 has distance 5 and leaves to index 5; two Nops in
  // between disappear, so the same LoadConst is now at index 3 and the distance becomes 3. The
  // step instruction points back to index 0, which does not move. In the threaded chain the
  // remaining Jump 1 lands on its neighbour and is still expected in the output.
  const Case cases[] = {
      {"empty code", {}, {}, {}, {}},
      {"jump to the next instruction vanishes with its line",
       {I(Op::Jump, 1), I(Op::Halt)}, {10, 20}, {I(Op::Halt)}, {20}},
      {"code after a return that nothing reaches is dropped",
       {I(Op::LoadConst, 0), I(Op::Return), I(Op::LoadConst, 1), I(Op::Return)}, {1, 2, 3, 4},
       {I(Op::LoadConst, 0), I(Op::Return)}, {1, 2}},
      {"a chain of jumps is threaded",
       // 0 jumps to 5, which jumps to 9: 0 goes straight to 9, and 5 is no longer reached.
       {I(Op::Jump, 5), I(Op::LoadConst, 1), I(Op::LoadConst, 2), I(Op::LoadConst, 3), I(Op::LoadConst, 4),
        I(Op::Jump, 9), I(Op::LoadConst, 6), I(Op::LoadConst, 7), I(Op::LoadConst, 8), I(Op::Halt)},
       {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       {I(Op::Jump, 1), I(Op::Halt)},
       {10, 19}},
      {"two jumps aimed at each other stay",
       {I(Op::LoadConst, 0), I(Op::JumpIfFalse, 3), I(Op::Jump, 4), I(Op::Halt), I(Op::Jump, 2)},
       {1, 2, 3, 4, 5},
       {I(Op::LoadConst, 0), I(Op::JumpIfFalse, 3), I(Op::Jump, 4), I(Op::Halt), I(Op::Jump, 2)},
       {1, 2, 3, 4, 5}},
      {"a reachable DupTop/PopTop pair vanishes",
       {I(Op::LoadConst, 0), I(Op::DupTop), I(Op::PopTop), I(Op::Halt)}, {1, 2, 3, 4},
       {I(Op::LoadConst, 0), I(Op::Halt)}, {1, 4}},
      {"an unreachable DupTop leaves the reachable PopTop",
       {I(Op::LoadConst, 0), I(Op::Jump, 3), I(Op::DupTop), I(Op::PopTop), I(Op::LoadConst, 1), I(Op::Halt)}, {},
       {I(Op::LoadConst, 0), I(Op::Jump, 2), I(Op::PopTop), I(Op::LoadConst, 1), I(Op::Halt)}, {0, 0, 0, 0, 0}},
      {"a PopTop that a jump lands on keeps its pair",
       {I(Op::LoadConst, 0), I(Op::LoadConst, 1), I(Op::JumpIfFalse, 4), I(Op::DupTop), I(Op::PopTop),
        I(Op::Halt)},
       {},
       {I(Op::LoadConst, 0), I(Op::LoadConst, 1), I(Op::JumpIfFalse, 4), I(Op::DupTop), I(Op::PopTop),
        I(Op::Halt)},
       {0, 0, 0, 0, 0, 0}},
      {"a jump to removed code lands on the next kept instruction",
       {I(Op::LoadConst, 0), I(Op::Nop), I(Op::JumpIfFalse, 4), I(Op::LoadConst, 1), I(Op::Nop), I(Op::Halt)}, {},
       {I(Op::LoadConst, 0), I(Op::JumpIfFalse, 3), I(Op::LoadConst, 1), I(Op::Halt)}, {0, 0, 0, 0}},
      {"targets beyond the code are clamped to its end",
       {I(Op::LoadConst, 0), I(Op::JumpIfTrue, 40), I(Op::Nop), I(Op::Return)}, {},
       {I(Op::LoadConst, 0), I(Op::JumpIfTrue, 3), I(Op::Return)}, {0, 0, 0}},
      {"with nothing dropped, targets beyond the code are still clamped and a longer line table cut",
       {I(Op::LoadConst, 0), I(Op::JumpIfTrue, 40), I(Op::Return)}, {1, 2, 3, 4, 5},
       {I(Op::LoadConst, 0), I(Op::JumpIfTrue, 3), I(Op::Return)}, {1, 2, 3}},
      {"a range loop whose body shrinks keeps bits 15-31 and the new distance",
       {I(Op::ForRangeInt, fri_hi | 5), I(Op::Nop), I(Op::LoadLocal, 1), I(Op::Nop),
        I(Op::ForRangeStep, *vm::pack_for_range_step(1, 1, 0)), I(Op::LoadConst, 0), I(Op::Halt)},
       {},
       {I(Op::ForRangeInt, fri_hi | 3), I(Op::LoadLocal, 1), I(Op::ForRangeStep, *vm::pack_for_range_step(1, 1, 0)),
        I(Op::LoadConst, 0), I(Op::Halt)},
       {0, 0, 0, 0, 0}},
      {"code reached only through JumpIfNotNoneOrPop stays",
       {I(Op::LoadConst, 0), I(Op::JumpIfNotNoneOrPop, 4), I(Op::LoadConst, 1), I(Op::Return), I(Op::Return)},
       {5, 6, 7, 8, 9},
       {I(Op::LoadConst, 0), I(Op::JumpIfNotNoneOrPop, 4), I(Op::LoadConst, 1), I(Op::Return), I(Op::Return)},
       {5, 6, 7, 8, 9}},
      {"a handler reached only through SetupExcept stays",
       {I(Op::SetupExcept, 3), I(Op::LoadConst, 0), I(Op::Return), I(Op::LoadException), I(Op::Return)}, {},
       {I(Op::SetupExcept, 3), I(Op::LoadConst, 0), I(Op::Return), I(Op::LoadException), I(Op::Return)},
       {0, 0, 0, 0, 0}},
      {"a line table shorter than the code reads 0",
       {I(Op::LoadGlobal, 0), I(Op::PopTop), I(Op::LoadConst, 1), I(Op::Halt)}, {7},
       {I(Op::LoadGlobal, 0), I(Op::PopTop), I(Op::LoadConst, 1), I(Op::Halt)}, {7, 0, 0, 0}},
      {"a constant or local pushed and popped at once vanishes; a global read stays",
       {I(Op::LoadConst, 0), I(Op::PopTop), I(Op::LoadLocal, 1), I(Op::PopTop), I(Op::LoadGlobal, 0), I(Op::PopTop),
        I(Op::Halt)},
       {1, 2, 3, 4, 5, 6, 7},
       {I(Op::LoadGlobal, 0), I(Op::PopTop), I(Op::Halt)}, {5, 6, 7}},
      {"a store between DupTop and PopTop is the store alone, unless a jump lands inside",
       {I(Op::LoadConst, 0), I(Op::DupTop), I(Op::StoreLocal, 2), I(Op::PopTop), I(Op::LoadConst, 1),
        I(Op::JumpIfFalse, 8), I(Op::DupTop), I(Op::StoreLocal, 3), I(Op::PopTop), I(Op::Halt)},
       {},
       {I(Op::LoadConst, 0), I(Op::StoreLocal, 2), I(Op::LoadConst, 1), I(Op::JumpIfFalse, 6), I(Op::DupTop),
        I(Op::StoreLocal, 3), I(Op::PopTop), I(Op::Halt)},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"a conditional jump over a jump is one jump on the other condition",
       {I(Op::LoadGlobal, 0), I(Op::JumpIfFalse, 3), I(Op::Jump, 5), I(Op::LoadConst, 1), I(Op::Return),
        I(Op::LoadConst, 2), I(Op::Return)},
       {},
       {I(Op::LoadGlobal, 0), I(Op::JumpIfTrue, 4), I(Op::LoadConst, 1), I(Op::Return), I(Op::LoadConst, 2),
        I(Op::Return)},
       {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The line table goes in next to the code because both must shrink together: entry n of the
    // result belongs to instruction n.
    auto r = vm::peephole(c.in, c.lines);
    // Non-fatal checks let the remaining cases run, and what tells which case failed.
    EXPECT_EQ(r.instructions, c.out) << c.what << "\n got: " << show(r.instructions);
    EXPECT_EQ(r.line_table, c.out_lines) << c.what;
  }
}

}  // namespace
