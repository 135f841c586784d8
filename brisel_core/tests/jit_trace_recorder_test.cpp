// The trace recorder: slot numbering of scope names, guards and inputs,
// the translation of VM instructions, finish's discard rules and the
// tail-call rewrite.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/jit/trace_recorder.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::jit {
namespace {

using K = TraceOpKind;
using brisel::vm::VMOpCode;

std::uint8_t code(VMOpCode op) { return static_cast<std::uint8_t>(op); }

std::vector<std::string> texts(const std::vector<TraceOp>& ops) {
  std::vector<std::string> out;
  for (const TraceOp& op : ops) out.push_back(trace_op_text(op));
  return out;
}

TEST(TraceRecorder, IdleRecorderRecordsNothing) {
  TraceRecorder r;
  EXPECT_FALSE(r.recording);
  EXPECT_EQ(r.max_ops, 10000u);
  r.push(TraceOp::guard_name_value("x", 1), 0);
  r.record_const_int(1, 0);
  r.record_name_guard("x", 1);
  EXPECT_FALSE(r.record_load_var("x", 1, 0));
  EXPECT_FALSE(r.record_store_var("x", 0, false, 0).first);
  EXPECT_FALSE(r.record_call("f", 1, true, 0));
  EXPECT_FALSE(r.record_opcode(code(VMOpCode::Add), 0, true, 0));
  EXPECT_FALSE(r.finish());
  r.start_loop(4, 1);
  EXPECT_TRUE(r.finish());
  EXPECT_FALSE(r.finish());
}

TEST(TraceRecorder, IncrementOfAnIntLocal) {
  // x = x + 1: LoadLocal 0, LoadConst 1, Add, StoreLocal 0.
  TraceRecorder r;
  r.start_loop(2, 1);
  ASSERT_TRUE(r.record_opcode(code(VMOpCode::LoadLocal), 0, true, 3));
  ASSERT_TRUE(r.record_opcode(code(VMOpCode::LoadConst), 0, true, 4));
  r.record_const_int(1, 4);
  ASSERT_TRUE(r.record_opcode(code(VMOpCode::Add), 0, true, 5));
  ASSERT_TRUE(r.record_opcode(code(VMOpCode::StoreLocal), 0, true, 6));
  // The second load of the slot adds no second guard.
  ASSERT_TRUE(r.record_opcode(code(VMOpCode::LoadLocal), 0, true, 7));
  auto t = r.finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(texts(t->ops), (std::vector<std::string>{"GuardInt(0)", "LoadLocal(0)", "LoadConstInt(1)", "AddInt",
                                                     "StoreLocal(0)", "LoadLocal(0)"}));
  EXPECT_EQ(t->offsets, (std::vector<std::uint64_t>{3, 3, 4, 5, 6, 7}));
  EXPECT_EQ(t->slots, (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(t->int_only);
  EXPECT_EQ(t->kind, TraceKind::Loop);
  EXPECT_EQ(t->loop_start, 2u);
  EXPECT_EQ(t->iterations, 0u);
}

TEST(TraceRecorder, TheRightOperandDecidesTheForm) {
  TraceRecorder r;
  r.start_loop(0, 2);
  r.record_opcode(code(VMOpCode::LoadLocal), 1, false, 0);  // a float local
  r.record_opcode(code(VMOpCode::Add), 0, true, 1);
  r.record_opcode(code(VMOpCode::Mul), 0, false, 2);
  r.record_opcode(code(VMOpCode::Mod), 0, false, 3);
  r.record_opcode(code(VMOpCode::Lt), 0, false, 4);
  r.record_opcode(code(VMOpCode::Ge), 0, true, 5);
  auto t = r.finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(texts(t->ops), (std::vector<std::string>{"GuardFloat(1)", "LoadLocal(1)", "AddInt", "MulFloat", "ModInt",
                                                     "LtFloat", "GeInt"}));
  EXPECT_FALSE(t->int_only);
}

TEST(TraceRecorder, TranslationTable) {
  struct Case {
    VMOpCode op;
    std::uint32_t arg;
    std::vector<std::string> ops;
    bool int_only;
  };
  const std::vector<Case> cases = {
      {VMOpCode::AddFloat, 0, {"AddFloat"}, false},
      {VMOpCode::SubInt, 0, {"SubInt"}, true},
      {VMOpCode::DupTop, 0, {"DupTop"}, true},
      {VMOpCode::Return, 0, {"Exit"}, true},
      {VMOpCode::Halt, 0, {"Exit"}, true},
      {VMOpCode::RotTwo, 0, {}, true},
      {VMOpCode::PushBlock, 0, {}, true},
      // True division: DivInt (never compiled) for an Int divisor.
      {VMOpCode::Div, 0, {"DivInt"}, true},
      {VMOpCode::GetItem, 0, {"Fallback(24)"}, false},
      {VMOpCode::DivFloat, 0, {"DivFloat"}, false},
      {VMOpCode::Pow, 0, {"Fallback(6)"}, true},
      {VMOpCode::CallMethod, 0, {"Fallback(61)"}, true},
      {VMOpCode::CheckCallable, 0, {"Fallback(112)"}, true},
      // Forward jumps are kept; without loop bounds a jump to or before
      // the instruction itself is the loop's own and left out.
      {VMOpCode::Jump, 20, {"Jump(20)"}, true},
      {VMOpCode::Jump, 10, {}, true},
      {VMOpCode::Jump, 3, {}, true},
      // Counter in slot 2, stop in slot 1, step -1 (bit 15).
      {VMOpCode::ForRangeInt, (2u << 24) | (1u << 16) | 0x8000u,
       {"GuardInt(2)", "GuardInt(1)", "LoadLocal(2)", "LoadLocal(1)", "GtInt", "GuardTrue", "PopTop"}, true},
      {VMOpCode::ForRangeStep, (2u << 24) | (0xFEu << 16),
       {"LoadLocal(2)", "LoadConstInt(-2)", "AddInt", "StoreLocal(2)", "LoopBack"}, true},
  };
  for (const Case& c : cases) {
    TraceRecorder r;
    r.loop_header = 0;
    r.start_loop(0, 3);
    EXPECT_TRUE(r.record_opcode(code(c.op), c.arg, true, 10)) << brisel::vm::opcode_name(c.op);
    // (finish would refuse the trace of the jump: it lands on no operation.)
    ASSERT_TRUE(r.current);
    EXPECT_EQ(texts(r.current->ops), c.ops) << brisel::vm::opcode_name(c.op);
    EXPECT_EQ(r.current->int_only, c.int_only) << brisel::vm::opcode_name(c.op);
  }
  // A byte that is no opcode is a fallback as well.
  TraceRecorder r;
  r.start_loop(0, 0);
  EXPECT_TRUE(r.record_opcode(0, 0, true, 0));
  EXPECT_TRUE(r.record_opcode(200, 0, true, 0));
  EXPECT_EQ(texts(r.finish()->ops), (std::vector<std::string>{"Fallback(0)", "Fallback(200)"}));
}

TEST(TraceRecorder, LoopBoundsDecideWhichJumpsAreTheLoops) {
  TraceRecorder r;
  r.loop_header = 5;
  r.loop_exit = 30;
  r.start_loop(5, 1);
  r.record_opcode(code(VMOpCode::Jump), 5, true, 20);   // back to the header: left out
  r.record_opcode(code(VMOpCode::Jump), 8, true, 20);   // backward, past the header: an inner loop's
  r.record_opcode(code(VMOpCode::ForRangeStep), 5, true, 21);
  ASSERT_TRUE(r.current);
  EXPECT_EQ(texts(r.current->ops), (std::vector<std::string>{"Jump(8)", "LoadLocal(0)", "LoadConstInt(0)", "AddInt",
                                                             "StoreLocal(0)", "LoopBack"}));
  EXPECT_EQ(r.current->iterations, 1u);
  // Nothing was recorded at 8: the jump lands on no operation.
  EXPECT_FALSE(r.finish());
  // The step of a loop inside the recorded one would go back to the
  // trace's head: a fallback.
  TraceRecorder nested;
  nested.loop_header = 5;
  nested.start_loop(5, 1);
  nested.record_opcode(code(VMOpCode::ForRangeStep), 12, true, 21);
  EXPECT_EQ(nested.finish()->ops, (std::vector<TraceOp>{TraceOp::fallback(code(VMOpCode::ForRangeStep))}));
  // finish leaves the bounds; start_function clears them; start_loop
  // leaves them absent.
  EXPECT_EQ(r.loop_header, 5u);
  r.start_function("fn_1", 2, 1);
  EXPECT_FALSE(r.loop_header || r.loop_exit);
  r.start_loop(0, 1);
  EXPECT_FALSE(r.loop_header || r.loop_exit);
}

TEST(TraceRecorder, AnInnerRangeLoopIsRecordedOnceAndJumpsBackToItsHead) {
  // The recorded loop runs from 0 to 20; the inner one (counter slot 2,
  // stop slot 3) has its head at 5 and its exit at 13.
  const std::uint32_t head_arg = (2u << 24) | (3u << 16) | 8u;
  const std::uint32_t step_arg = (2u << 24) | (1u << 16) | 5u;
  auto body = [&](TraceRecorder& r) {
    EXPECT_EQ(r.inner_loop_step(6), InnerStep::Record);
    r.record_opcode(code(VMOpCode::LoadLocal), 1, true, 6);
    r.record_opcode(code(VMOpCode::StoreLocal), 0, true, 7);
    EXPECT_EQ(r.inner_loop_step(12), InnerStep::Record);
    r.record_opcode(code(VMOpCode::ForRangeStep), step_arg, true, 12);
  };
  TraceRecorder r;
  r.loop_header = 0;
  r.loop_exit = 20;
  r.start_loop(0, 4);
  r.record_inner_range_head(head_arg, true, 5);
  body(r);
  // Its later turns are passed by, tests included.
  EXPECT_EQ(r.inner_loop_step(5), InnerStep::Skip);
  r.record_inner_range_head(head_arg, true, 5);
  EXPECT_EQ(r.inner_loop_step(6), InnerStep::Skip);
  EXPECT_EQ(r.inner_loop_step(5), InnerStep::Skip);
  r.record_inner_range_head(head_arg, false, 5);
  // At 13 nothing is recorded (a PopBlock): the exit jump lands at 14.
  EXPECT_EQ(r.inner_loop_step(13), InnerStep::Record);
  EXPECT_EQ(r.inner_loop_step(14), InnerStep::Record);
  r.record_opcode(code(VMOpCode::LoadLocal), 0, true, 14);
  r.record_opcode(code(VMOpCode::ForRangeStep), (0u << 24) | (1u << 16), true, 19);
  auto t = r.finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(texts(t->ops), (std::vector<std::string>{
                               "GuardInt(2)", "GuardInt(3)", "LoadLocal(2)", "LoadLocal(3)", "LtInt", "JumpIfFalse(14)",
                               "GuardInt(1)", "LoadLocal(1)", "StoreLocal(0)",
                               "LoadLocal(2)", "LoadConstInt(1)", "AddInt", "StoreLocal(2)", "Jump(5)",
                               "GuardInt(0)", "LoadLocal(0)", "LoadLocal(0)", "LoadConstInt(1)", "AddInt", "StoreLocal(0)", "LoopBack"}));

  // A loop that runs no turn: a guard that it does not.
  TraceRecorder none;
  none.loop_header = 0;
  none.start_loop(0, 4);
  none.record_inner_range_head(head_arg, false, 5);
  EXPECT_EQ(texts(none.current->ops), (std::vector<std::string>{"GuardInt(2)", "GuardInt(3)", "LoadLocal(2)",
                                                                "LoadLocal(3)", "LtInt", "GuardFalse", "PopTop"}));

  // Leaving a closed inner loop other than through its exit, or passing
  // by too many of its instructions, ends the recording's use.
  TraceRecorder away;
  away.loop_header = 0;
  away.start_loop(0, 4);
  away.record_inner_range_head(head_arg, true, 5);
  body(away);
  EXPECT_EQ(away.inner_loop_step(16), InnerStep::Leave);
  TraceRecorder long_turn;
  long_turn.loop_header = 0;
  long_turn.start_loop(0, 4);
  long_turn.max_skipped = 2;
  long_turn.record_inner_range_head(head_arg, true, 5);
  body(long_turn);
  EXPECT_EQ(long_turn.inner_loop_step(5), InnerStep::Skip);
  EXPECT_EQ(long_turn.inner_loop_step(6), InnerStep::Skip);
  EXPECT_EQ(long_turn.inner_loop_step(7), InnerStep::Leave);
}

TEST(TraceRecorder, ExceptionOpcodesAndTheOpLimitStopTheRecording) {
  for (VMOpCode op : {VMOpCode::SetupExcept, VMOpCode::SetupFinally, VMOpCode::PopHandler, VMOpCode::Raise,
                      VMOpCode::ResumeUnwind, VMOpCode::ClearException}) {
    TraceRecorder r;
    r.start_loop(0, 1);
    EXPECT_FALSE(r.record_opcode(code(op), 0, true, 0));
    EXPECT_FALSE(r.recording);
    EXPECT_FALSE(r.current);
  }
  TraceRecorder r;
  r.start_loop(0, 1);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(r.record_opcode(code(VMOpCode::PopTop), 0, true, 0));
  // The record operations append past the limit; only record_opcode checks it.
  r.record_const_int(1, 0);
  EXPECT_EQ(r.current->ops.size(), 10001u);
  EXPECT_FALSE(r.record_opcode(code(VMOpCode::PopTop), 0, true, 0));
  EXPECT_FALSE(r.recording);
  EXPECT_FALSE(r.finish());
}

TEST(TraceRecorder, ScopeNamesGetSlotsFromTheLocalCount) {
  TraceRecorder r;
  r.start_loop(0, 3);
  EXPECT_TRUE(r.record_load_var("a", 10, 1));
  // Read first, stored later: keeps its input and its slot.
  EXPECT_EQ(r.record_store_var("a", 2, false, 0), std::make_pair(true, std::uint64_t{3}));
  // Stored first: the load reuses the store's slot and adds no input.
  EXPECT_EQ(r.record_store_var("b", 3, false, 0), std::make_pair(true, std::uint64_t{4}));
  EXPECT_TRUE(r.record_load_var("b", 5, 4));
  // A name with a slot of its own keeps it.
  EXPECT_EQ(r.record_store_var("c", 5, true, 1), std::make_pair(true, std::uint64_t{1}));
  EXPECT_TRUE(r.record_load_var("c", 0, 6));
  auto t = r.finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(texts(t->ops), (std::vector<std::string>{"LoadLocal(3)", "StoreLocal(3)", "StoreLocal(4)", "LoadLocal(4)",
                                                     "StoreLocal(1)", "LoadLocal(1)"}));
  ASSERT_EQ(t->scope_inputs.size(), 1u);
  EXPECT_EQ(t->scope_inputs[0], (ScopeInput{"a", 10, 3}));
  EXPECT_EQ(t->slots, (std::vector<std::uint64_t>{3, 4, 1}));
  EXPECT_EQ(t->scope_stores, (std::vector<ScopeStore>{{"a", 3}, {"b", 4}, {"c", 1}}));
  EXPECT_FALSE(t->int_only);
  // The next recording numbers from its own local count again.
  r.start_loop(0, 1);
  r.record_load_var("z", 0, 0);
  EXPECT_EQ(r.finish()->scope_inputs[0].slot, 1u);
}

TEST(TraceRecorder, CallsAndNameGuards) {
  TraceRecorder r;
  r.start_function("fn_a", 2, 1);
  r.record_name_guard("g", 11);
  r.record_name_guard("g", 12);
  EXPECT_TRUE(r.record_call("fn_a", 1, false, 3));
  EXPECT_TRUE(r.record_call("fn_b", 2, true, 4));
  EXPECT_TRUE(r.record_call("fn_c", 0, false, 5));
  auto t = r.finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(texts(t->ops), (std::vector<std::string>{"CallSelf { num_args: 1 }",
                                                     "CallPure { func_id: \"fn_b\", num_args: 2 }", "Fallback(59)"}));
  EXPECT_EQ(t->name_guards, (std::vector<NameGuard>{{"g", 11}}));
  EXPECT_EQ(t->kind, TraceKind::Function);
  EXPECT_EQ(t->function_name, "fn_a");
  EXPECT_EQ(t->iterations, 1u);
  EXPECT_EQ(t->param_count, 1u);
  EXPECT_FALSE(t->int_only);
}

TEST(TraceRecorder, FinishDropsTracesThatContradictThemselves) {
  TraceRecorder r;
  r.start_loop(0, 3);
  r.record_name_guard("f", 7);
  r.record_store_var("f", 1, false, 0);
  EXPECT_FALSE(r.finish());

  r.start_loop(0, 3);
  r.current->function_slots.push_back({2, 99});
  r.record_opcode(code(VMOpCode::StoreLocal), 2, true, 1);
  EXPECT_FALSE(r.finish());

  // A function slot that is only read stays valid.
  r.start_loop(0, 3);
  r.current->function_slots.push_back({2, 99});
  r.record_opcode(code(VMOpCode::StoreLocal), 1, true, 1);
  EXPECT_TRUE(r.finish());
}

TEST(TraceRecorder, TailCalls) {
  const auto call = TraceOp::with_operand(K::CallSelf, 2);
  const auto tail = TraceOp::with_operand(K::TailCallSelf, 2);
  const auto pop = TraceOp::plain(K::PopTop);
  const auto dup = TraceOp::plain(K::DupTop);
  const auto exit = TraceOp::plain(K::Exit);
  const auto load = TraceOp::with_operand(K::LoadLocal, 0);

  std::vector<TraceOp> ops = {call, pop, dup, exit};
  mark_trace_tail_calls(ops);
  EXPECT_EQ(ops, (std::vector<TraceOp>{tail, pop, dup, exit}));

  ops = {call, load, exit};
  mark_trace_tail_calls(ops);
  EXPECT_EQ(ops, (std::vector<TraceOp>{call, load, exit}));

  ops = {load, call};
  mark_trace_tail_calls(ops);
  EXPECT_EQ(ops, (std::vector<TraceOp>{load, call}));

  ops = {call, pop};
  mark_trace_tail_calls(ops);
  EXPECT_EQ(ops[0], call);
}

TEST(TraceRecorder, ResetGivesAFreshRecorder) {
  TraceRecorder r;
  r.loop_header = 1;
  r.loop_exit = 2;
  r.max_ops = 5;
  r.start_loop(0, 4);
  r.record_store_var("x", 0, false, 0);
  r.reset();
  EXPECT_FALSE(r.recording || r.current || r.loop_header || r.loop_exit);
  EXPECT_TRUE(r.name_slots.empty() && r.written_names.empty() && r.guarded_slots.empty());
  EXPECT_EQ(r.max_ops, 10000u);
  EXPECT_EQ(r.next_slot, 0u);
}

}  // namespace
}  // namespace brisel::jit
