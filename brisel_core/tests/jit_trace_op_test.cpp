// Trace operations: the fixed variant numbering, copies that own their
// texts, and both text forms.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/jit/trace.h"
#include "brisel_core/src/jit/trace_op.h"

namespace brisel::jit {
namespace {

using K = TraceOpKind;

// The trace operation table, the copying of operations and their two text forms are pinned here,
// without compiling or running anything. The numbers and names are written out as literals, so
// reordering the enum or changing a format fails a test instead of silently changing what stored
// traces mean. New kinds therefore belong after the last index.
TEST(TraceOp, VariantIndicesAreTheStoredFormat) {
  // Every index named in the stored format, spot-checked across the table.
  const std::vector<std::pair<K, unsigned>> fixed = {
      {K::LoadConstInt, 0}, {K::StoreScope, 4}, {K::DivInt, 10}, {K::AddFloat, 18}, {K::NeFloat, 27},
      {K::Jump, 28},        {K::GuardInt, 33},  {K::GuardNameValue, 37}, {K::Exit, 39}, {K::Fallback, 40},
      {K::CallSelf, 41},    {K::CallPure, 43},  {K::AbsInt, 44}, {K::BoolInt, 49}, {K::CallBuiltinPure, 50},
      {K::GuardList, 51},   {K::ListGetFloat, 52}, {K::ListSetFloat, 53}, {K::SqrtFloat, 54},
      {K::IntToFloat, 55},  {K::IntToFloatBelow, 56}, {K::FloorDivInt, 57}, {K::CallCompiledInt, 58},
      {K::CallCompiledFloat, 59}, {K::StoreNil, 60}, {K::ListGetInt, 61}, {K::ListSetInt, 62},
  };
  for (const auto& [kind, index] : fixed) {
    EXPECT_EQ(static_cast<unsigned>(kind), index) << trace_op_info(kind).name;
  }
  EXPECT_EQ(trace_op_info(K::CallPure).payload, TracePayload::FuncNumArgs);
  EXPECT_EQ(trace_op_info(K::GuardNameValue).payload, TracePayload::NameValue);
  // A tail call ends its block as a jump does, while after a plain self call the operations that
  // follow still run.
  EXPECT_TRUE(trace_op_info(K::TailCallSelf).ends_block);
  EXPECT_FALSE(trace_op_info(K::CallSelf).ends_block);
  EXPECT_EQ(trace_op_info(K::CallCompiledFloat).payload, TracePayload::FuncNumArgs);
  // ListSetInt at 62 is the last kind, so 63 is the first index to be rejected. This line must
  // move when a kind is added.
  EXPECT_FALSE(is_trace_op_index(63));
}

TEST(TraceOp, CopiesOwnTheirTexts) {
  std::vector<TraceOp> copies;
  {
    // The block destroys both originals before the copies are read. Forty characters are too many
    // for the inline buffer of the usual std::string, so a copy that merely pointed at the
    // original's text would dangle.
    TraceOp pure = TraceOp::call_pure(std::string(40, 'f'), 3);
    TraceOp guard = TraceOp::guard_name_value("counter_with_a_long_name", 9);
    copies.push_back(pure);
    copies.push_back(guard);
  }
  EXPECT_EQ(copies[0].name, std::string(40, 'f'));
  EXPECT_EQ(copies[0].operand, 3u);
  EXPECT_EQ(copies[1].name, "counter_with_a_long_name");

  Trace t;
  t.ops = copies;
  t.scope_inputs.push_back({"n", 7, 3});
  Trace copy = t;
  // Clearing the original must not reach the copy: its operations and scope inputs have texts of
  // their own.
  t.ops.clear();
  t.scope_inputs.clear();
  EXPECT_EQ(copy.ops.size(), 2u);
  EXPECT_EQ(copy.ops[1].name, "counter_with_a_long_name");
  EXPECT_EQ(copy.scope_inputs[0].name, "n");
}

TEST(TraceOp, TextForms) {
  // Floats use the shortest digits that read back to the same value, and keep a .0 so that 3.0
  // does not look like an integer. The exponent form starts at 1e16 above and is used for 1e-5
  // below, while 1e15 and 0.0001 are written out. Quotes, backslashes and newlines in names are
  // escaped.
  const std::vector<std::pair<TraceOp, std::string>> cases = {
      {TraceOp::plain(K::DupTop), "DupTop"},
      {TraceOp::plain(K::GuardTrue), "GuardTrue"},
      {TraceOp::with_operand(K::LoadLocal, 3), "LoadLocal(3)"},
      {TraceOp::with_operand(K::Jump, 17), "Jump(17)"},
      {TraceOp::const_int(-5), "LoadConstInt(-5)"},
      {TraceOp::const_float(0.5), "LoadConstFloat(0.5)"},
      {TraceOp::const_float(1e20), "LoadConstFloat(1e20)"},
      {TraceOp::const_float(3.0), "LoadConstFloat(3.0)"},
      {TraceOp::const_float(-1e-5), "LoadConstFloat(-1e-5)"},
      {TraceOp::const_float(1e16), "LoadConstFloat(1e16)"},
      {TraceOp::const_float(1e15), "LoadConstFloat(1000000000000000.0)"},
      {TraceOp::const_float(0.0001), "LoadConstFloat(0.0001)"},
      {TraceOp::const_float(0.1 + 0.2), "LoadConstFloat(0.30000000000000004)"},
      {TraceOp::fallback(59), "Fallback(59)"},
      {TraceOp::guard_name_value("n", 7), "GuardNameValue(\"n\", 7)"},
      {TraceOp::guard_name_value("a\"b\\c\n", -1), "GuardNameValue(\"a\\\"b\\\\c\\n\", -1)"},
      {TraceOp::with_operand(K::CallSelf, 2), "CallSelf { num_args: 2 }"},
      {TraceOp::with_operand(K::TailCallSelf, 1), "TailCallSelf { num_args: 1 }"},
      {TraceOp::call_pure("fn_1f", 18446744073709551615ull),
       "CallPure { func_id: \"fn_1f\", num_args: 18446744073709551615 }"},
      {TraceOp::call_builtin_pure(0, 1), "CallBuiltinPure { builtin_id: 0, num_args: 1 }"},
      {TraceOp::call_builtin_pure(255, 255), "CallBuiltinPure { builtin_id: 255, num_args: 255 }"},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(trace_op_text(op), text);
}

TEST(TraceOp, DebugTextNamesTheFallbackOpcode) {
  std::string out;
  // The debug form gives the name of the opcode where trace_op_text gives its number,
  // Fallback(59).
  debug_trace_op(out, TraceOp::fallback(59));
  EXPECT_EQ(out, "Fallback(Call)");
  out.clear();
  // 200 is no opcode, so a question mark stands in for the name.
  debug_trace_op(out, TraceOp::fallback(200));
  EXPECT_EQ(out, "Fallback(?)");
  out.clear();
  // An operation other than a fallback reads the same in both forms.
  debug_trace_op(out, TraceOp::with_operand(K::CallSelf, 1));
  EXPECT_EQ(out, "CallSelf { num_args: 1 }");
}

}  // namespace
}  // namespace brisel::jit
