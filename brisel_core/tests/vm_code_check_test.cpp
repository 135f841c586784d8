/*
 * Runs vm::analyse_code over short hand-written instruction lists and checks what it reports. An
 * argument outside its table is a defect that leaves the code accepted, while a byte that is no
 * opcode makes the analysis refuse it. The stack figures are the greatest height, whether the
 * heights are exact and whether control can run off the end. Tables are given as sizes only, so no
 * real constants, names or patterns are needed.
 */
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/vm/code_check.h"
#include "brisel_core/src/vm/opcode.h"

namespace {

using brisel::vm::CodeDefectKind;
using brisel::vm::CodeTables;
using brisel::vm::Instruction;
using Op = brisel::vm::VMOpCode;
namespace vm = brisel::vm;

Instruction I(Op op, std::uint32_t arg = 0) { return Instruction{op, arg}; }

// With these sizes the valid constants, names and slots are 0 and 1, and the only valid pattern
// and union spec is 0. The composite spec count keeps its default, which the rows below rely on
// being empty.
CodeTables small_tables() {
  CodeTables t;
  t.constants = 2;
  t.names = 2;
  t.nlocals = 2;
  t.patterns = 1;
  t.union_specs = 1;
  return t;
}

TEST(VmCodeCheck, ArgumentsOutsideTheirTables) {
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    // Empty means the code must be in range, and then the expected place is not looked at.
    std::optional<CodeDefectKind> defect;
    std::uint64_t at = 0;
  };
  // Packing gives an optional result, dereferenced here because the small operands used below fit.
  // The last operand is a distance, not an absolute target.
  const auto fri = [](std::uint32_t loop, std::uint32_t stop, std::uint32_t dist) {
    return I(Op::ForRangeInt, *vm::pack_for_range_int(loop, stop, false, dist));
  };
  // The rows sit on the borders. MakeFunction stores name index plus one, so 3 means name 2, one
  // past the two names. A jump may target the code's length, so Jump 1 passes in a one-instruction
  // list, while target 3 fails in a list of two. CheckType accepts 8 and rejects 9.
  const Case cases[] = {
      {"all in range", {I(Op::LoadConst, 1), I(Op::StoreLocal, 1), I(Op::LoadScope, 1), I(Op::Halt)}, {}},
      {"constant", {I(Op::LoadConst, 0), I(Op::LoadConst, 2), I(Op::Halt)}, CodeDefectKind::ConstIndex, 1},
      {"descriptor constant", {I(Op::MakeEnum, 2)}, CodeDefectKind::ConstIndex, 0},
      {"local slot", {I(Op::LoadLocal, 2)}, CodeDefectKind::SlotIndex, 0},
      {"name", {I(Op::GetAttr, 5)}, CodeDefectKind::NameIndex, 0},
      {"method name in CallMethod's high half", {I(Op::CallMethod, *vm::pack_call_method(2, 0))},
       CodeDefectKind::NameIndex, 0},
      {"CallMethod's count is no index", {I(Op::CallMethod, *vm::pack_call_method(1, 900))}, {}},
      {"MakeFunction 0 names nothing", {I(Op::MakeFunction, 0)}, {}},
      {"MakeFunction 1 + name", {I(Op::MakeFunction, 3)}, CodeDefectKind::NameIndex, 0},
      {"PushBlock may open at the slot count", {I(Op::PushBlock, *vm::pack_push_block(2, true))}, {}},
      {"PushBlock past the slots", {I(Op::PushBlock, 3)}, CodeDefectKind::SlotIndex, 0},
      {"range stop slot", {fri(0, 7, 1), I(Op::Halt)}, CodeDefectKind::SlotIndex, 0},
      {"range exit past the end", {fri(0, 1, 5), I(Op::Halt)}, CodeDefectKind::JumpTarget, 0},
      {"jump to the end is allowed", {I(Op::Jump, 1)}, {}},
      {"jump past the end", {I(Op::Nop), I(Op::JumpIfTrue, 3)}, CodeDefectKind::JumpTarget, 1},
      {"pattern", {I(Op::MatchAssignPatternVM, 1)}, CodeDefectKind::PatternIndex, 0},
      {"union spec", {I(Op::CheckUnion, 1)}, CodeDefectKind::SpecIndex, 0},
      {"composite spec table empty", {I(Op::CheckComposite, 0)}, CodeDefectKind::SpecIndex, 0},
      {"primitive kind", {I(Op::CheckType, 8), I(Op::CheckType, 9)}, CodeDefectKind::TypeKind, 1},
  };
  for (const auto& c : cases) {
    const auto b = vm::analyse_code(c.code, small_tables());
    EXPECT_FALSE(b.refused()) << c.what;
    if (!c.defect) {
      // The message is built only when the check fails, so the defect is not dereferenced for code
      // that is in range.
      EXPECT_TRUE(b.in_range()) << c.what << ": " << vm::describe_code_defect(*b.defect, c.code);
      continue;
    }
    // Stops the test here when no defect was found, since the next lines dereference it.
    ASSERT_FALSE(b.in_range()) << c.what;
    EXPECT_EQ(b.defect->kind, *c.defect) << c.what;
    EXPECT_EQ(b.defect->at, c.at) << c.what;
  }
}

TEST(VmCodeCheck, BadOpcodeIsRefusedFirst) {
  // The out-of-range constant comes first, the byte that is no opcode wins.
  const std::vector<Instruction> code{I(Op::LoadConst, 9), I(static_cast<Op>(114)), I(static_cast<Op>(0))};
  // The default tables make LoadConst 9 a defect at instruction 0, yet the reported place is 1,
  // because bad opcodes take precedence over bad arguments.
  const auto b = vm::analyse_code(code, {});
  ASSERT_TRUE(b.refused());
  EXPECT_EQ(b.defect->kind, CodeDefectKind::BadOpcode);
  EXPECT_EQ(b.defect->at, 1u);
  EXPECT_EQ(b.defect->arg, 114u);
  // An opcode without a name is shown as "?", and its number appears as the argument.
  EXPECT_EQ(vm::describe_code_defect(*b.defect, code), "instruction 1 (?): invalid opcode (argument 114)");
  // CheckCallable passes even with empty tables, so its 2 is not treated as an index into one.
  EXPECT_TRUE(vm::analyse_code(std::vector<Instruction>{I(Op::CheckCallable, 2)}, {}).in_range());
}

TEST(VmCodeCheck, StackHeights) {
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    // Compared in every row, also where the heights are not exact; the loop that keeps a value
    // reports 1 with exact set to false.
    std::uint64_t max_stack;
    bool exact;
    bool reaches_end;
  };
  // In the keyword call, the callee, three values and the names tuple reach height 5, and CallKw
  // pops them all. In the handler row, SetupExcept runs at height 1 and two more loads reach 3;
  // the raise enters the handler at 1 again, so LoadException and Add fit. In the for loop, the
  // iterator and item make 2, the store leaves 1, and the exit starts from 0. Heights stop being
  // exact when two paths reach an instruction with different heights or when a pop count is
  // unknown.
  const Case cases[] = {
      {"empty code runs off the end", {}, 0, true, true},
      {"straight line", {I(Op::LoadConst), I(Op::LoadConst), I(Op::Add), I(Op::Halt)}, 2, true, false},
      {"falls off the last instruction", {I(Op::LoadConst)}, 1, true, true},
      {"call of three arguments", {I(Op::LoadScope), I(Op::LoadConst), I(Op::LoadConst), I(Op::LoadConst),
                                   I(Op::Call, 3), I(Op::Return)}, 4, true, false},
      {"keyword call pops callee, values and the names tuple",
       {I(Op::LoadScope), I(Op::LoadConst), I(Op::LoadConst), I(Op::LoadConst), I(Op::LoadConst),
        I(Op::CallKw, *vm::pack_call_kw(2, 1)), I(Op::Return)}, 5, true, false},
      {"unpacking pushes every item", {I(Op::LoadConst), I(Op::UnpackSequence, 3), I(Op::BuildList, 3), I(Op::Halt)},
       3, true, false},
      {"short-circuit keeps the value on the jump",
       {I(Op::LoadConst), I(Op::ToBool), I(Op::JumpIfFalseOrPop, 5), I(Op::LoadConst), I(Op::ToBool), I(Op::Halt)},
       1, true, false},
      {"a handler is entered with the height at its setup",
       {I(Op::LoadConst), I(Op::SetupExcept, 5), I(Op::LoadConst), I(Op::LoadConst), I(Op::Raise, 0),
        I(Op::LoadException, 0), I(Op::Add), I(Op::Halt)}, 3, true, false},
      {"for loop: the item on top inside, the iterator gone at the exit",
       {I(Op::LoadConst), I(Op::GetIter), I(Op::ForIter, 5), I(Op::StoreLocal), I(Op::Jump, 2), I(Op::LoadConst),
        I(Op::Halt)}, 2, true, false},
      {"a value kept across iterations makes heights disagree",
       {I(Op::LoadConst), I(Op::Jump, 0)}, 1, false, false},
      {"a pop from an empty stack", {I(Op::PopTop), I(Op::LoadConst), I(Op::Halt)}, 1, false, false},
      {"MakeStruct without a defaults count", {I(Op::LoadConst), I(Op::MakeStruct, 0), I(Op::Halt)}, 1, false,
       false},
      {"BindMatch pops nothing when no match recorded bindings", {I(Op::LoadConst), I(Op::BindMatch), I(Op::Jump, 0)},
       1, false, false},
      {"BindMatch after an assignment pattern pops the true",
       {I(Op::LoadConst), I(Op::DupTop), I(Op::MatchAssignPatternVM), I(Op::BindMatch), I(Op::Halt)}, 2, true, false},
      {"BindMatch after a result that may be nil", {I(Op::LoadConst), I(Op::MatchPatternVM), I(Op::BindMatch),
                                                    I(Op::Halt)}, 1, false, false},
      // One case of a match statement: the bindings are recorded on the
      // fall-through of JumpIfNone only, and MatchFail never falls through
      // to the end label the case body jumps to.
      {"a match statement",
       {I(Op::LoadConst), I(Op::DupTop), I(Op::MatchPatternVM), I(Op::DupTop), I(Op::JumpIfNone, 9), I(Op::BindMatch),
        I(Op::PopTop), I(Op::LoadConst), I(Op::Jump, 12), I(Op::PopTop), I(Op::PopTop), I(Op::MatchFail),
        I(Op::Halt)}, 3, true, false},
      {"a handler entered below its setup height",
       {I(Op::LoadConst), I(Op::SetupExcept, 5), I(Op::PopTop), I(Op::LoadConst), I(Op::Raise, 0), I(Op::PopTop),
        I(Op::Halt)}, 1, false, false},
      {"the handler's height is honoured once it is removed",
       {I(Op::LoadConst), I(Op::SetupExcept, 5), I(Op::PopHandler), I(Op::PopTop), I(Op::Jump, 6),
        I(Op::PopTop), I(Op::LoadConst), I(Op::Halt)}, 1, true, false},
      {"a return under a finally handler enters it one higher",
       {I(Op::SetupFinally, 4), I(Op::LoadConst), I(Op::Return), I(Op::Nop), I(Op::LoadConst), I(Op::PopTop),
        I(Op::ResumeUnwind)}, 1, false, false},
      {"GetItem with an argument the VM gives no meaning", {I(Op::LoadConst), I(Op::LoadConst), I(Op::GetItem, 7),
                                                            I(Op::Halt)}, 2, false, false},
  };
  // One entry in each table makes the default argument 0 valid for constants, slots and names.
  // Only heights are checked below, not whether arguments are in range.
  CodeTables t;
  t.constants = 1;
  t.nlocals = 1;
  t.names = 1;
  for (const auto& c : cases) {
    const auto b = vm::analyse_code(c.code, t);
    EXPECT_EQ(b.max_stack, c.max_stack) << c.what;
    EXPECT_EQ(b.stack_exact, c.exact) << c.what;
    EXPECT_EQ(b.reaches_end, c.reaches_end) << c.what;
  }

  // With the descriptor's count known, MakeStruct pops the defaults.
  const std::vector<Instruction> def{I(Op::LoadConst), I(Op::LoadConst), I(Op::MakeStruct, 0), I(Op::LoadConst),
                                     I(Op::Halt)};
  // The callback captures nothing and so needs no context pointer; it answers 2 for whatever
  // descriptor it is asked about.
  const vm::DefaultsCounter two{nullptr, [](const void*, vm::VMOpCode, std::uint32_t) -> std::optional<std::uint32_t> { return 2; }};
  const auto b = vm::analyse_code(def, t, two);
  EXPECT_TRUE(b.stack_exact);
  // Both loaded constants are popped as defaults. Had they stayed, the later LoadConst would have
  // brought the height to at least 3.
  EXPECT_EQ(b.max_stack, 2u);
}

}  // namespace
