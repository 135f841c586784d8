// The trace compiler, the inliner and the JIT state: names and versions,
// the code cache reused by a later compiler, inlining of pure callees, and
// the loop tables and trace cache of the state.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/jit/inliner.h"
#include "brisel_core/src/jit/jit_state.h"
#include "brisel_core/src/jit/trace_compiler.h"
#include "brisel_core/src/jit/trace_disk_cache.h"

namespace brisel::jit {
namespace {

namespace fs = std::filesystem;
using K = TraceOpKind;
using brisel::vm::Instruction;
using brisel::vm::VMOpCode;

// Hand-built traces are run through the trace compiler, the inliner and the JIT state, and the
// tests compare op lists, error texts and the slot values that compiled code leaves behind.
// Callees come from summary, and the compilers and states work in a TempDir, whose files link one
// of them to a later one. A compiled loop returns this all-ones value once a guard no longer
// holds, so even the normal end of a counting loop returns it; the result has to be read from the
// slot array.
constexpr std::uint64_t kFailed = ~std::uint64_t{0};
// Puts the low 47 bits of v under a fixed tag, so box(10) is 0x7FF800000000000A and box(-1) is
// 0x7FF87FFFFFFFFFFF. Bits of v above those 47 are lost.
std::uint64_t box(std::int64_t v) { return 0x7FF8000000000000ull | (static_cast<std::uint64_t>(v) & 0x7FFFFFFFFFFFull); }

// Declare it before the compiler or state that uses the directory: locals are destroyed in reverse
// order, so the files then outlive their user.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "brisel-jit-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, which is why tmpl is a writable local
    // string; path takes a copy before tmpl goes away.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

TraceOp op(K kind) { return TraceOp::plain(kind); }
TraceOp with(K kind, std::uint64_t operand) { return TraceOp::with_operand(kind, operand); }

// x = x + 1 while x < 10 (slot 0), from loop start `start`.
Trace counting_loop(std::uint64_t start) {
  Trace t;
  t.loop_start = start;
  // The result of LtInt stays on the stack through GuardTrue, so PopTop has to drop it before the
  // increment. The stack is then empty again at LoopBack.
  t.ops = {with(K::GuardInt, 0), with(K::LoadLocal, 0), TraceOp::const_int(10), op(K::LtInt), op(K::GuardTrue),
           op(K::PopTop),        with(K::LoadLocal, 0), TraceOp::const_int(1),  op(K::AddInt), with(K::StoreLocal, 0),
           op(K::LoopBack)};
  // Offsets run parallel to ops, one for each; counting_loop(12) gets 12 to 22 for its eleven
  // operations.
  for (std::size_t i = 0; i < t.ops.size(); ++i) t.offsets.push_back(start + i);
  t.slots = {0};
  t.local_count = 1;
  // A trace with zero iterations is refused as not compilable.
  t.iterations = 1;
  return t;
}

// Marks the callee inlinable whatever its code is, so a refusal seen in a test comes from the
// body, the constants or the local count, not from this flag.
std::shared_ptr<const CalleeSummary> summary(std::vector<Instruction> code, std::uint64_t params, std::uint64_t locals,
                                             std::vector<CalleeConstant> constants = {}) {
  auto s = std::make_shared<CalleeSummary>();
  s->bytecode = std::move(code);
  s->constants = std::move(constants);
  s->param_count = params;
  s->local_count = locals;
  s->inlinable = true;
  return s;
}

// f(a, b) = a + b
std::shared_ptr<const CalleeSummary> adder() {
  return summary({{VMOpCode::LoadLocal, 0}, {VMOpCode::LoadLocal, 1}, {VMOpCode::Add, 0}, {VMOpCode::Return, 0}}, 2, 2);
}

TEST(JitTraceCompiler, NamesVersionsAndRefusals) {
  TempDir tmp;
  TraceCompiler c(tmp.path);
  auto loop = c.compile(counting_loop(12), 7, 0);
  ASSERT_TRUE(loop) << loop.error();
  // The name joins the second argument of compile, the loop start and the version: 7, 12 and 1.
  EXPECT_EQ(loop->name, "trace_7_12_v1");

  Trace not_compilable = counting_loop(12);
  not_compilable.iterations = 0;
  EXPECT_EQ(c.compile(not_compilable, 7, 0).error(), "Trace is not compilable");
  not_compilable = counting_loop(12);
  not_compilable.ops.insert(not_compilable.ops.begin(), TraceOp::fallback(59));
  EXPECT_EQ(c.compile(not_compilable, 7, 0).error(), "Trace is not compilable");
  // Both refusals came before a version was taken, so the counter still stands at the first loop's
  // 1.
  EXPECT_EQ(c.version, 1u);

  Trace f = counting_loop(0);
  f.kind = TraceKind::Function;
  EXPECT_EQ(c.compile(f, 7, 1).error(), "Function trace missing func_id");
  // The missing function name is noticed only after the version was counted. Version 2 is spent on
  // the failure, and the next function becomes v3.
  EXPECT_EQ(c.version, 2u);
  f.function_name = "fib";
  // A function body ends in Exit where the loop had LoopBack; the offsets are replaced with it to
  // keep one for each operation.
  f.ops = {with(K::LoadLocal, 0), TraceOp::const_int(1), op(K::AddInt), op(K::Exit)};
  f.offsets = {0, 1, 2, 3};
  auto fn = c.compile(f, 7, 1);
  ASSERT_TRUE(fn) << fn.error();
  EXPECT_EQ(fn->name, "trace_fib_v3");

  // A body the builder refuses is reported, and the compiler goes on.
  Trace bad = counting_loop(3);
  // The float constant now feeds LtInt, which expects integers on both sides.
  bad.ops[2] = TraceOp::const_float(1.5);
  EXPECT_TRUE(c.compile(bad, 7, 0).error().starts_with("Failed to compile function: ")) << c.compile(bad, 7, 0).error();
  EXPECT_TRUE(c.compile(counting_loop(5), 7, 0));

  // The first loop is run only now, after later compiles and failures, so its code must have
  // stayed valid. From 0 it counts up until 10 < 10 fails, leaving 10 in the slot.
  std::uint64_t values[1] = {box(0)};
  EXPECT_EQ(loop->fn(values, 0), kFailed);
  EXPECT_EQ(values[0], box(10));
}

TEST(JitTraceCompiler, ALaterCompilerTakesTheCodeFromTheCache) {
  TempDir tmp;
  {
    // The inner scope destroys the first compiler before the second exists, so the directory is
    // all that they share.
    TraceCompiler first(tmp.path);
    ASSERT_TRUE(first.compile(counting_loop(4), 1, 0));
    EXPECT_EQ(first.cache_hits, 0u);
  }
  TraceCompiler second(tmp.path);
  auto again = second.compile(counting_loop(4), 1, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(second.cache_hits, 1u);
  // Starting from 3 shows that the code from the cache really runs: seven turns lead to 10.
  std::uint64_t values[1] = {box(3)};
  EXPECT_EQ(again->fn(values, 0), kFailed);
  EXPECT_EQ(values[0], box(10));
}

TEST(JitCompiledLoop, AFailureInTheMiddleOfATurnHandsBackTheTurnsStart) {
  // acc += 5; then the recorded branch (acc < 23) must hold.
  Trace t;
  // The store comes before the guard here, so slot 0 has already changed when the guard fails.
  // Handing back 25 instead of 20 would make a repeat of that turn add 5 twice.
  t.ops = {with(K::GuardInt, 0), with(K::LoadLocal, 0), TraceOp::const_int(5), op(K::AddInt), with(K::StoreLocal, 0),
           with(K::LoadLocal, 0), TraceOp::const_int(23), op(K::LtInt), op(K::GuardTrue), op(K::PopTop), op(K::LoopBack)};
  for (std::size_t i = 0; i < t.ops.size(); ++i) t.offsets.push_back(i);
  t.slots = {0};
  t.local_count = 1;
  t.iterations = 1;
  TempDir tmp;
  TraceCompiler c(tmp.path);
  auto r = c.compile(t, 1, 0);
  ASSERT_TRUE(r) << r.error();
  std::uint64_t values[1] = {box(0)};
  EXPECT_EQ(r->fn(values, 0), kFailed);
  // Turns from 0, 5, 10, 15 passed; the turn from 20 failed after storing 25.
  EXPECT_EQ(values[0], box(20));
}

TEST(JitInliner, CalleeBodyOnFreshSlots) {
  CalleeRegistry reg{{"f", adder()}};
  Trace t;
  // The jump target 40 is a bytecode offset, not an index into ops, so it must stay as it is when
  // the inlined body makes the list longer.
  t.ops = {with(K::LoadLocal, 0), with(K::LoadLocal, 1), TraceOp::call_pure("f", 2), with(K::StoreLocal, 2),
           with(K::Jump, 40)};
  t.offsets = {10, 11, 12, 13, 14};
  // Slot 4 lies past local_count, which is 3. The callee's slots must therefore start at 5, after
  // the highest slot in use, and not at 3.
  t.slots = {0, 1, 2, 4};
  t.local_count = 3;
  ASSERT_TRUE(inline_pure_calls(reg, t));
  // The last argument is on top of the stack, so the stores run backwards: b goes to slot 6, then
  // a to slot 5. The callee's Return leaves no operation, since the sum is already on the stack
  // for StoreLocal(2).
  const std::vector<TraceOp> want = {with(K::LoadLocal, 0),  with(K::LoadLocal, 1),  with(K::StoreLocal, 6),
                                     with(K::StoreLocal, 5), with(K::LoadLocal, 5),  with(K::LoadLocal, 6),
                                     op(K::AddInt),          with(K::StoreLocal, 2), with(K::Jump, 40)};
  EXPECT_EQ(t.ops, want);
  // All five operations that replace the call carry its offset, 12.
  EXPECT_EQ(t.offsets, (std::vector<std::uint64_t>{10, 11, 12, 12, 12, 12, 12, 13, 14}));
  EXPECT_EQ(t.slots, (std::vector<std::uint64_t>{0, 1, 2, 4, 5, 6}));

  // The next callee starts after them; one using local 4 reserves five.
  reg["g"] = summary({{VMOpCode::LoadLocal, 4}, {VMOpCode::Return, 0}}, 2, 5);
  Trace two;
  // With local_count 5 the first f takes slots 5 and 6, g takes 7 to 11 and the second f takes 12
  // and 13, nine slots in all. Each call gets slots of its own, even for a callee seen before.
  two.ops = {TraceOp::call_pure("f", 2), TraceOp::call_pure("g", 2), TraceOp::call_pure("f", 2)};
  two.offsets = {0, 1, 2};
  two.local_count = 5;
  ASSERT_TRUE(inline_pure_calls(reg, two));
  EXPECT_EQ(two.ops[5], with(K::StoreLocal, 8));  // g's base is 7
  EXPECT_EQ(two.ops[7], with(K::LoadLocal, 11));
  EXPECT_EQ(two.ops[8], with(K::StoreLocal, 13));  // f again at 12
  EXPECT_EQ(two.slots.size(), 9u);
}

TEST(JitInliner, BuiltinsRegistryAndRefusals) {
  CalleeRegistry reg{{"f", adder()}};
  Trace t;
  // The builtins need no registry entry, but the argument count has to fit: abs with two arguments
  // stays a call, and that is no error.
  t.ops = {TraceOp::call_pure("abs", 1), TraceOp::call_pure("min", 2), TraceOp::call_pure("abs", 2),
           TraceOp::call_pure("round", 1)};
  t.offsets = {0, 1, 2, 3};
  ASSERT_TRUE(inline_pure_calls(reg, t));
  EXPECT_EQ(t.ops, (std::vector<TraceOp>{op(K::AbsInt), op(K::MinInt), TraceOp::call_pure("abs", 2), op(K::RoundInt)}));

  struct Case {
    std::vector<Instruction> code;
    std::vector<CalleeConstant> constants;
    const char* error;
  };
  // Each body is h, called without arguments after a valid call of f. In the second case the
  // constant at index 0 is not a float but the loaded one at index 1 is, so the check follows the
  // index in the instruction.
  const Case cases[] = {
      {{{VMOpCode::LoadConst, 0}, {VMOpCode::Return, 0}}, {{CalleeConstant::Kind::Float, 0}}, "callee not int-only-inlinable: float constant"},
      {{{VMOpCode::LoadConst, 1}, {VMOpCode::Return, 0}}, {{CalleeConstant::Kind::Other, 0}, {CalleeConstant::Kind::Float, 0}},
       "callee not int-only-inlinable: float constant"},
      {{{VMOpCode::LoadConst, 2}}, {}, "LoadConst: constant index out of bounds"},
      {{{VMOpCode::Return, 0}, {VMOpCode::LoadLocal, 0}}, {}, "callee not inlinable: non-terminal Return"},
      {{{VMOpCode::CheckType, 1}}, {}, "callee not int-only-inlinable: CheckType(float)"},
      {{{VMOpCode::Call, 0}}, {}, "Unsupported opcode for inlining: Call"},
      {{{VMOpCode::LoadScope, 0}}, {}, "LoadScope: name index out of bounds"},
  };
  for (const Case& c : cases) {
    CalleeRegistry r{{"f", adder()}, {"h", summary(c.code, 0, 1, c.constants)}};
    Trace u;
    u.ops = {TraceOp::call_pure("f", 2), TraceOp::call_pure("h", 0)};
    u.offsets = {0, 1};
    // Inlining is all or nothing: f comes first and could be inlined, yet the failure in h must
    // leave the whole trace as it was.
    const Trace before = u;
    auto result = inline_pure_calls(r, u);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(u, before);  // the earlier f stays a call too
  }

  // CheckType of int is dropped; a callee without Return is inlined whole.
  CalleeRegistry r{{"h", summary({{VMOpCode::CheckType, 0}, {VMOpCode::LoadConst, 0}}, 0, 0, {{CalleeConstant::Kind::Int, 9}})}};
  Trace u;
  u.ops = {TraceOp::call_pure("h", 0)};
  u.offsets = {0};
  ASSERT_TRUE(inline_pure_calls(r, u));
  EXPECT_EQ(u.ops, std::vector<TraceOp>{TraceOp::const_int(9)});

  // 21 locals are too many; 20 are not.
  for (std::uint64_t locals : {20u, 21u}) {
    CalleeRegistry big{{"f", summary({{VMOpCode::LoadLocal, 0}, {VMOpCode::Return, 0}}, 1, locals)}};
    Trace v;
    v.ops = {TraceOp::call_pure("f", 1)};
    v.offsets = {0};
    // Too many locals is not an error. With 21 the call stays and the trace keeps its one
    // operation; with 20 it becomes a store and a load.
    ASSERT_TRUE(inline_pure_calls(big, v));
    EXPECT_EQ(v.ops.size() == 1, locals == 21) << locals;
  }
}

TEST(JitInliner, CalleesTakeTheTypesOfTheirArguments) {
  // The constant's payload is an integer field, so the bits of the double are copied into it;
  // converting the value would turn 0.5 into 0.
  const auto flt = [](double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return CalleeConstant{CalleeConstant::Kind::Float, static_cast<std::int64_t>(bits)};
  };
  // h(x) = x * 0.5 + 1; q(x, y) = -(x / 4) // y, a float floor division;
  // n(x) = -x / x
  CalleeRegistry reg{
      {"f", adder()},
      {"h", summary({{VMOpCode::LoadLocal, 0}, {VMOpCode::LoadConst, 0}, {VMOpCode::Mul, 0}, {VMOpCode::LoadConst, 1},
                     {VMOpCode::Add, 0}, {VMOpCode::Return, 0}},
                    1, 1, {flt(0.5), {CalleeConstant::Kind::Int, 1}})},
      {"q", summary({{VMOpCode::LoadLocal, 0}, {VMOpCode::LoadConst, 0}, {VMOpCode::Div, 0}, {VMOpCode::Neg, 0},
                     {VMOpCode::LoadLocal, 1}, {VMOpCode::FloorDiv, 0}, {VMOpCode::Return, 0}},
                    2, 2, {{CalleeConstant::Kind::Int, 4}})},
      {"n", summary({{VMOpCode::LoadLocal, 0}, {VMOpCode::Neg, 0}, {VMOpCode::LoadLocal, 0}, {VMOpCode::Div, 0},
                     {VMOpCode::Return, 0}},
                    1, 1)},
  };
  struct Case {
    const char* what;
    std::vector<TraceOp> args;  // the ops before the call
    const char* callee;
    std::uint64_t nargs;
    std::vector<TraceOp> body;  // what follows the arguments' stores, empty: refused
  };
  const std::uint64_t b = 3;  // the first slot past the trace's
  // IntToFloatBelow converts the entry under the top of the stack and IntToFloat the top itself.
  // In the first case the stack holds x and 0.5, so x is converted below before MulFloat; then the
  // constant 1 is converted on top before AddFloat. Division of two Ints needs both conversions,
  // and negation becomes a multiplication by -1. Types come from guards, constants and earlier
  // stores; JumpIfFalse discards them, so the GuardFloat before it no longer helps and h is
  // refused.
  const Case cases[] = {
      {"an Int meets the float constant",
       {with(K::GuardInt, 0), with(K::LoadLocal, 0)}, "h", 1,
       {with(K::LoadLocal, b), TraceOp::const_float(0.5), op(K::IntToFloatBelow), op(K::MulFloat),
        TraceOp::const_int(1), op(K::IntToFloat), op(K::AddFloat)}},
      {"a float argument",
       {with(K::GuardFloat, 0), with(K::LoadLocal, 0)}, "h", 1,
       {with(K::LoadLocal, b), TraceOp::const_float(0.5), op(K::MulFloat), TraceOp::const_int(1), op(K::IntToFloat),
        op(K::AddFloat)}},
      {"an Int and a float added",
       {with(K::GuardInt, 0), with(K::LoadLocal, 0), TraceOp::const_float(2.5)}, "f", 2,
       {with(K::LoadLocal, b), with(K::LoadLocal, b + 1), op(K::IntToFloatBelow), op(K::AddFloat)}},
      {"Ints keep the integer forms",
       {with(K::GuardInt, 0), with(K::LoadLocal, 0), TraceOp::const_int(7)}, "f", 2,
       {with(K::LoadLocal, b), with(K::LoadLocal, b + 1), op(K::AddInt)}},
      {"the type a store gave the slot",
       {TraceOp::const_float(1.0), with(K::StoreLocal, 1), with(K::LoadLocal, 1)}, "h", 1,
       {with(K::LoadLocal, b), TraceOp::const_float(0.5), op(K::MulFloat), TraceOp::const_int(1), op(K::IntToFloat),
        op(K::AddFloat)}},
      {"a negated Int over an Int",
       {with(K::GuardInt, 0), with(K::LoadLocal, 0)}, "n", 1,
       {with(K::LoadLocal, b), TraceOp::const_int(-1), op(K::MulInt), with(K::LoadLocal, b), op(K::IntToFloatBelow),
        op(K::IntToFloat), op(K::DivFloat)}},
      {"a float floor division is refused",
       {with(K::GuardInt, 0), with(K::LoadLocal, 0), with(K::LoadLocal, 0)}, "q", 2, {}},
      {"an argument of unknown type and a float constant",
       {with(K::LoadLocal, 0)}, "h", 1, {}},
      {"past a jump nothing is known",
       {with(K::GuardFloat, 0), TraceOp::const_int(1), with(K::JumpIfFalse, 9), with(K::LoadLocal, 0)}, "h", 1, {}},
  };
  for (const Case& c : cases) {
    Trace t;
    t.ops = c.args;
    t.ops.push_back(TraceOp::call_pure(c.callee, c.nargs));
    for (std::size_t i = 0; i < t.ops.size(); ++i) t.offsets.push_back(i);
    // No slots are listed, so the local count alone puts the callee's first slot at 3, the value
    // of b.
    t.local_count = 3;
    const Trace before = t;
    auto result = inline_pure_calls(reg, t);
    if (c.body.empty()) {
      EXPECT_FALSE(result) << c.what;
      EXPECT_EQ(t, before) << c.what;
      continue;
    }
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    std::vector<TraceOp> want = c.args;
    // The last argument is stored first: with two arguments k runs 1, 0, giving StoreLocal(4) and
    // then StoreLocal(3).
    for (std::uint64_t k = c.nargs; k-- > 0;) want.push_back(with(K::StoreLocal, b + k));
    want.insert(want.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(t.ops, want) << c.what;
  }
}

TEST(JitStateTest, LoopTablesAndTheTraceCache) {
  TempDir tmp;
  JitState state(tmp.path);
  // The trace cache is keyed by this id and the loop start, so a later state must use the same id
  // to find the trace.
  state.code_id = 9;
  Trace fallback = counting_loop(2);
  fallback.ops.push_back(TraceOp::fallback(59));
  fallback.offsets.push_back(20);
  auto refused = state.compile_loop_trace(fallback);
  // A trace that can't be compiled is not an error here: the result holds a value, and that value
  // is false.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_TRUE(state.loops.empty());

  // The cache keeps the trace as recorded, though the compiled copy is inlined.
  state.register_pure_callee("f", adder());
  Trace calls = counting_loop(2);
  // The call goes in right after the loop test. Its result is popped, so the stack stays balanced
  // and the loop still counts to 10.
  calls.ops.insert(calls.ops.begin() + 6, {with(K::LoadLocal, 0), with(K::LoadLocal, 0), TraceOp::call_pure("f", 2), op(K::PopTop)});
  calls.offsets.insert(calls.offsets.begin() + 6, {6, 6, 6, 6});
  auto stored = state.store_loop_trace(calls);
  ASSERT_TRUE(stored && *stored);
  auto loop = state.find_loop(2);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->max_slot, 2u);  // f's two slots after local 0
  // Only the guarded local has a type entry; the two slots added for f have none.
  EXPECT_EQ(loop->slot_types, (std::vector<std::pair<std::uint64_t, bool>>{{0, false}}));
  EXPECT_EQ(state.trace_cache.load(9, 2, 1), calls);
  EXPECT_EQ(jit_cache_stats(tmp.path), 1u);

  // Warm start: not again for a compiled loop; a fresh state loads it.
  EXPECT_FALSE(state.warm_start(2, 1));
  // A second state on the same directory starts with no loops and no callees; only the stored
  // traces carry over.
  JitState later(tmp.path);
  later.code_id = 9;
  EXPECT_FALSE(later.warm_start(3, 1));
  EXPECT_FALSE(later.warm_start(2, 2));  // another local count: refused and deleted
  // The mismatched local count above deleted the entry, so it has to be stored again before the
  // next attempts.
  state.trace_cache.store(9, 2, calls);
  EXPECT_FALSE(later.warm_start(2, 1));  // without f its CallPure does not compile
  // The failed attempt without f left the entry in place: once f is registered, the same call
  // succeeds with no new store.
  later.register_pure_callee("f", adder());
  EXPECT_TRUE(later.warm_start(2, 1));
  ASSERT_TRUE(later.find_loop(2));
  // The array needs max_slot + 1 entries: local 0 and the two slots of the inlined f.
  std::uint64_t values[3] = {box(0), 0, 0};
  EXPECT_EQ(later.find_loop(2)->fn(values, 0), kFailed);
  EXPECT_EQ(values[0], box(10));
}

TEST(JitStateTest, ALoopCallsTheCompiledFunctionOfACallTheInlinerLeaves) {
  TempDir tmp;
  JitState state(tmp.path);
  state.code_id = 9;
  // g(x) = x / 2, a float: not int-only, so never inlined.
  Trace g;
  g.kind = TraceKind::Function;
  g.function_name = "g";
  g.param_count = 1;
  // Both operands are converted before DivFloat, so g(3) is 1.5 and not a truncated 1.
  g.ops = {with(K::GuardInt, 0), with(K::LoadLocal, 0), TraceOp::const_int(2), op(K::IntToFloatBelow),
           op(K::IntToFloat),    op(K::DivFloat),        op(K::Exit)};
  // Several operations can share one offset: the guard has that of its load, and the two
  // conversions have that of the division.
  g.offsets = {0, 0, 1, 2, 2, 2, 3};
  g.slots = {0};
  g.local_count = 1;
  g.iterations = 1;
  auto compiled = state.compile_function_trace(g, true);
  ASSERT_TRUE(compiled);
  EXPECT_TRUE(compiled->call.callable_from_traces);

  // s = s + g(i) while i < 10 (slots 0 and 1).
  Trace loop = counting_loop(2);
  // Slot 1 holds the running sum as a float. It is loaded before the argument, so g's result lands
  // on top of it, ready for AddFloat.
  loop.ops.insert(loop.ops.begin() + 6, {with(K::GuardFloat, 1), with(K::LoadLocal, 1), with(K::LoadLocal, 0),
                                         TraceOp::call_pure("g", 1), op(K::AddFloat), with(K::StoreLocal, 1)});
  loop.offsets.insert(loop.offsets.begin() + 6, {6, 6, 7, 8, 9, 10});
  loop.slots = {0, 1};
  loop.local_count = 2;
  // Not compiled while g has no code (the CallPure stays).
  EXPECT_FALSE(state.compile_loop_trace(loop));
  // Compiling g does not make it callable by itself; after this registration the same loop
  // compiles.
  state.register_function("g", compiled->code, compiled->max_slot, compiled->guards, compiled->call);
  auto stored = state.store_loop_trace(loop);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(state.trace_cache.load(9, 2, 2), loop);  // as recorded: the CallPure
  auto found = state.find_loop(2);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->callees.size(), 1u);
  // The callee's code address is expected in slot 2, the first one past the loop's two locals.
  EXPECT_EQ(found->callees[0].first, 2u);
  // The caller fills that slot itself, with the plain address and no tag. The 0 in slot 1 is the
  // bit pattern of 0.0, so it passes GuardFloat(1).
  std::uint64_t values[3] = {box(0), 0, reinterpret_cast<std::uintptr_t>(found->callees[0].second)};
  EXPECT_EQ(found->fn(values, 0), kFailed);  // i = 10 leaves
  EXPECT_EQ(values[0], box(10));
  double s = 0;
  // A float slot holds the raw bits of the double. The sum of i / 2 for i from 0 to 9 is 45 / 2 =
  // 22.5.
  std::memcpy(&s, &values[1], sizeof s);
  EXPECT_EQ(s, 22.5);

  // A callee that reads a scope name is called by the interpreter only; a
  // trace that already holds a compiled call never compiles.
  Trace reads = g;
  reads.scope_inputs = {ScopeInput{"n", 1, 1}};
  auto reader = state.compile_function_trace(reads, true);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->call.callable_from_traces);
  Trace made = loop;
  made.loop_start = 40;
  // Index 9 is the CallPure: six operations of the counting loop come first, then the guard and
  // two loads. Only the kind changes; the name and the argument count stay.
  made.ops[9].kind = K::CallCompiledFloat;
  auto refused = state.compile_loop_trace(made);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST(JitStateTest, PureCalleeRegistry) {
  TempDir tmp;
  JitState state(tmp.path);
  state.register_pure_callee("f", summary({}, 0, 20));
  auto not_inlinable = std::make_shared<CalleeSummary>();
  // This summary is not marked inlinable, so registering it must not replace the earlier f; the
  // lookup below still finds 20 locals.
  state.register_pure_callee("f", not_inlinable);
  ASSERT_TRUE(state.lookup_pure_callee("f", 20));
  EXPECT_EQ(state.lookup_pure_callee("f", 20)->local_count, 20u);
  // The second argument is the largest local count that the caller accepts: 20 fits a limit of 20
  // but not one of 19.
  EXPECT_FALSE(state.lookup_pure_callee("f", 19));
  EXPECT_FALSE(state.lookup_pure_callee("g", 20));

  Trace fn = counting_loop(0);
  fn.kind = TraceKind::Function;
  // Functions are held to the same rule as loops: zero iterations are refused.
  fn.iterations = 0;
  EXPECT_EQ(state.compile_function_trace(fn).error(), "Trace is not compilable");
}

}  // namespace
}  // namespace brisel::jit
