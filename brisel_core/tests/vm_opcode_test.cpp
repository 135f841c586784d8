/*
 * Pins down the instruction set as numbers: which code has which name, which codes the published
 * key table covers, how arguments are packed into one word, and which opcodes jump or end a run of
 * code. The name array is the reference for the first test, where index code - 1 holds the name of
 * that code. The other tests write codes as plain integers, so inserting or renumbering an opcode
 * means updating those literals as well. The packing checks use values at the edge of each field,
 * where an overlap or a wrong limit would show.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "brisel_core/src/vm/opcode.h"
#include "brisel_core/src/vm/opcode_fmt.h"

namespace {

using brisel::vm::VMOpCode;
namespace vm = brisel::vm;

// The opcode numbers of the instruction set, in code order from 1.
constexpr std::string_view kExpectedNames[] = {
    "Add", "Sub", "Mul", "FloorDiv", "Mod", "Pow", "Neg", "Pos", "Eq", "Ne",                      // 1..10
    "Lt", "Le", "Gt", "Ge", "Not", "BAnd", "BOr", "BXor", "BNot", "LShift",                       // 11..20
    "RShift", "GetAttr", "SetAttr", "GetItem", "SetItem", "Broadcast", "NdRecursion", "NdMap",     // 21..28
    "NdEmptyTopos", "Nop", "Breakpoint", "Div", "In", "NotIn", "Is", "IsNot",                      // 29..36
    "ToBool", "TypeOf", "LoadConst", "LoadLocal", "StoreLocal", "LoadScope", "StoreScope",         // 37..43
    "LoadGlobal", "PopTop", "DupTop", "RotTwo", "Jump", "JumpIfFalse", "JumpIfTrue",               // 44..50
    "JumpIfFalseOrPop", "JumpIfTrueOrPop", "JumpIfNone", "JumpIfNotNoneOrPop", "GetIter",          // 51..55
    "ForIter", "ForRangeInt", "ForRangeStep", "Call", "CallKw", "CallMethod", "TailCall",          // 56..62
    "Return", "MakeFunction", "BuildList", "BuildTuple", "BuildSet", "BuildDict", "BuildSlice",    // 63..69
    "FormatValue", "BuildString", "PushBlock", "PopBlock", "Break", "Continue", "MatchPattern",    // 70..76
    "MatchPatternVM", "MatchAssignPatternVM", "BindMatch", "MatchFail", "UnpackSequence",          // 77..81
    "UnpackEx", "MakeStruct", "MakeTrait", "MakeEnum", "Halt", "Exit", "Globals", "Locals",        // 82..89
    "SetupExcept", "SetupFinally", "PopHandler", "Raise", "CheckExcMatch", "LoadException",        // 90..95
    "ResumeUnwind", "ClearException", "MakeUnion", "PatchClosure", "CheckType", "AddInt",          // 96..101
    "AddFloat", "SubInt", "SubFloat", "MulInt", "MulFloat", "DivFloat", "CheckNominal",            // 102..108
    "CheckUnion", "CheckComposite", "CheckGeneric", "CheckCallable", "Pragma",                     // 109..113
};

// Walks every code from 1 to 113 through opcode_from_byte and compares both the plain name and the
// fmt output, then tries bytes outside that range.
TEST(VmOpcode, NamesAndNumbers) {
  // Both sizes are asserted first because the loop indexes the array with code - 1 and would
  // otherwise read past its end.
  ASSERT_EQ(std::size(kExpectedNames), 113u);
  ASSERT_EQ(vm::kOpcodeCount, 113u);
  for (unsigned code = 1; code <= 113; ++code) {
    auto op = vm::opcode_from_byte(static_cast<std::uint8_t>(code));
    // Must stop the test on failure, since the next lines dereference op.
    ASSERT_TRUE(op) << code;
    EXPECT_EQ(vm::opcode_name(*op), kExpectedNames[code - 1]) << code;
    EXPECT_EQ(fmt::format("{}", *op), kExpectedNames[code - 1]);
  }
  // The enumerators carry the same numbers as the names.
  EXPECT_EQ(static_cast<unsigned>(VMOpCode::Div), 32u);
  EXPECT_EQ(static_cast<unsigned>(VMOpCode::LoadScope), 42u);
  EXPECT_EQ(static_cast<unsigned>(VMOpCode::Halt), 86u);
  EXPECT_EQ(static_cast<unsigned>(VMOpCode::CheckCallable), 112u);
  // 0 and 114 are the nearest bytes outside the valid range 1..113, and 255 is the largest byte.
  EXPECT_FALSE(vm::opcode_from_byte(0));
  EXPECT_EQ(static_cast<unsigned>(VMOpCode::Pragma), 113u);
  EXPECT_FALSE(vm::opcode_from_byte(114));
  EXPECT_FALSE(vm::opcode_from_byte(255));
  // A cast bypasses opcode_from_byte, so the lookups themselves have to cope with numbers that
  // have no enumerator.
  EXPECT_EQ(vm::opcode_name(static_cast<VMOpCode>(0)), "?");
  EXPECT_FALSE(vm::is_terminator(static_cast<VMOpCode>(200)));
}

// Splits the 113 codes into 64 published and 49 unpublished ones and checks that no code is in
// both groups or in neither.
TEST(VmOpcode, PublishedTable) {
  const auto& t = vm::kPublishedOpcodes;
  ASSERT_EQ(t.size(), 64u);
  // Position matters as well as content: the first entry and the last two are fixed.
  EXPECT_EQ(t.front().key, "LOAD_CONST");
  EXPECT_EQ(t[62].key, "NOP");
  EXPECT_EQ(t.back().key, "HALT");
  std::set<std::string_view> keys;
  std::set<unsigned> published;
  for (const auto& e : t) {
    // insert reports false in second when the key is already present, so a repeated key fails
    // here.
    EXPECT_TRUE(keys.insert(e.key).second) << e.key;
    published.insert(static_cast<unsigned>(e.code));
  }
  // Looks a key up by linear search; -1 cannot be mistaken for a code, as codes start at 1.
  auto code_of = [&](std::string_view key) {
    for (const auto& e : t)
      if (e.key == key) return static_cast<int>(e.code);
    return -1;
  };
  EXPECT_EQ(code_of("DIV"), 32);
  EXPECT_EQ(code_of("FLOORDIV"), 4);
  // The published key may differ from the opcode's own name: 42 is LoadScope and 43 is StoreScope.
  EXPECT_EQ(code_of("LOAD_NAME"), 42);
  EXPECT_EQ(code_of("STORE_NAME"), 43);
  EXPECT_EQ(code_of("TAILCALL"), 62);
  EXPECT_EQ(code_of("GETATTR"), 22);

  // Exactly these 49 codes stay unpublished.
  std::set<unsigned> unpublished{27, 28, 29, 31, 54, 57, 58, 61, 70, 71, 77, 78, 80, 83, 84, 85};
  // The list above holds 16 codes, this range adds 6 and the next 27, which gives the 49 asserted
  // below.
  for (unsigned c = 33; c <= 38; ++c) unpublished.insert(c);
  for (unsigned c = 87; c <= 113; ++c) unpublished.insert(c);
  ASSERT_EQ(unpublished.size(), 49u);
  // Both counts are 0 or 1, so being unequal means the code is in exactly one of the two sets.
  for (unsigned c = 1; c <= 113; ++c) EXPECT_NE(published.count(c), unpublished.count(c)) << c;
}

TEST(VmOpcode, PackedArguments) {
  // The first value sits above the low 8 bits: (2 << 8) | 1 is 0x201.
  EXPECT_EQ(vm::pack_call_kw(2, 1), 0x201u);
  EXPECT_EQ(vm::pack_call_method(5, 3), (5u << 16) | 3u);
  // The flag occupies bit 31 and leaves the number in the bits below it.
  EXPECT_EQ(vm::pack_push_block(4, true), 0x80000004u);
  EXPECT_EQ(vm::pack_push_block(4, false), 4u);
  EXPECT_EQ(vm::pack_unpack_ex(2, 1), 0x201u);
  // 5 is (2 << 1) | 1, with the flag in bit 0.
  EXPECT_EQ(vm::pack_format_value(true, 2), 5u);
  // 0 stands for no value, so a present value is stored one higher: 3 becomes 4.
  EXPECT_EQ(vm::pack_make_function(std::nullopt), 0u);
  EXPECT_EQ(vm::pack_make_function(3), 4u);

  // Distance 0x7FFF and the direction bit do not run into each other.
  const auto fri = vm::pack_for_range_int(7, 9, true, 0x7FFF);
  ASSERT_TRUE(fri);
  EXPECT_EQ(*fri & 0x7FFF, 0x7FFFu);
  EXPECT_EQ((*fri >> 15) & 1, 1u);
  const auto f = vm::unpack_for_range_int(*fri);
  EXPECT_EQ(f.loop_slot, 7u);
  EXPECT_EQ(f.stop_slot, 9u);
  EXPECT_TRUE(f.descending);
  EXPECT_EQ(f.exit_distance, 0x7FFFu);

  // A negative step has to come back with its sign while the index beside it fills all 16 of its
  // bits.
  const auto frs = vm::pack_for_range_step(3, -1, 0xFFFF);
  ASSERT_TRUE(frs);
  const auto s = vm::unpack_for_range_step(*frs);
  EXPECT_EQ(s.loop_slot, 3u);
  EXPECT_EQ(s.step, -1);
  EXPECT_EQ(s.head_index, 0xFFFFu);

  // Fields that do not fit are refused, at the first value past each limit.
  EXPECT_TRUE(vm::pack_call_kw(0xFFFFFF, 255));
  EXPECT_FALSE(vm::pack_call_kw(0x1000000, 0));
  EXPECT_FALSE(vm::pack_call_kw(0, 256));
  EXPECT_TRUE(vm::pack_call_method(0xFFFF, 0xFFFF));
  EXPECT_FALSE(vm::pack_call_method(0x10000, 0));
  EXPECT_FALSE(vm::pack_call_method(0, 0x10000));
  EXPECT_FALSE(vm::pack_for_range_int(256, 0, false, 0));
  EXPECT_FALSE(vm::pack_for_range_int(0, 0, false, 0x8000));
  // The step is a signed byte, so 128 is refused while -128 on the next line still fits.
  EXPECT_FALSE(vm::pack_for_range_step(0, 128, 0));
  EXPECT_TRUE(vm::pack_for_range_step(0, -128, 0));
  EXPECT_FALSE(vm::pack_for_range_step(0, 1, 0x10000));
  EXPECT_FALSE(vm::pack_unpack_ex(256, 0));
  // Bit 31 belongs to the flag, so a number that needs it is refused even when the flag is false.
  EXPECT_FALSE(vm::pack_push_block(0x80000000u, false));
}

// Classifies every code and compares whole sets, so an opcode wrongly added to a set fails just
// like a missing one.
TEST(VmOpcode, JumpAndTerminatorSets) {
  std::set<unsigned> jumps, terminators;
  for (unsigned c = 1; c <= 113; ++c) {
    auto op = static_cast<VMOpCode>(c);
    if (vm::is_absolute_jump(op)) jumps.insert(c);
    if (vm::is_terminator(op)) terminators.insert(c);
  }
  // Besides Jump and its conditional forms (48..54) this holds ForIter (56), SetupExcept (90) and
  // SetupFinally (91), whose arguments are targets too.
  EXPECT_EQ(jumps, (std::set<unsigned>{48, 49, 50, 51, 52, 53, 54, 56, 90, 91}));
  EXPECT_EQ(terminators, (std::set<unsigned>{63, 74, 75, 86, 87, 93, 96}));
  // The range loops are not in the absolute set above, yet their packed arguments hold a distance
  // or an index that must follow when code moves.
  EXPECT_TRUE(vm::carries_jump(VMOpCode::ForRangeInt));
  EXPECT_TRUE(vm::carries_jump(VMOpCode::ForRangeStep));
  EXPECT_FALSE(vm::carries_jump(VMOpCode::Call));
}

}  // namespace
