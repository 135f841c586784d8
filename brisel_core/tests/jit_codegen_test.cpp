// The code generator end to end: traces compiled to machine code, loaded
// into executable memory and called on arrays of boxed words.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/jit/backend/code_memory.h"
#include "brisel_core/src/jit/codegen.h"
#include "brisel_core/src/jit/codegen_analysis.h"
#include "brisel_core/src/jit/memo_cache.h"
#include "brisel_core/src/jit/runtime_entry.h"
#include "brisel_core/src/value/word.h"

namespace brisel::jit {
namespace {

using K = TraceOpKind;

constexpr std::uint64_t kFailed = ~std::uint64_t{0};
constexpr std::int64_t kMaxInt = (std::int64_t{1} << 46) - 1;
constexpr std::int64_t kMinInt = -(std::int64_t{1} << 46);

std::uint64_t box(std::int64_t v) { return 0x7FF8000000000000ull | (static_cast<std::uint64_t>(v) & 0x7FFFFFFFFFFFull); }
std::uint64_t fbits(double d) {
  std::uint64_t w;
  std::memcpy(&w, &d, sizeof w);
  return w;
}

TraceOp op(K kind) { return TraceOp::plain(kind); }
TraceOp with(K kind, std::uint64_t operand) { return TraceOp::with_operand(kind, operand); }
TraceOp cint(std::int64_t v) { return TraceOp::const_int(v); }

// A trace whose operation i was recorded at offset i.
Trace make_trace(TraceKind kind, std::vector<TraceOp> ops, std::vector<std::uint64_t> slots, bool int_only = true) {
  Trace t;
  t.kind = kind;
  t.ops = std::move(ops);
  for (std::size_t i = 0; i < t.ops.size(); ++i) t.offsets.push_back(i);
  t.slots = std::move(slots);
  t.int_only = int_only;
  t.iterations = 1;
  if (kind == TraceKind::Function) t.function_name = "f";
  return t;
}

struct Compiled {
  backend::CodeMemory memory;
  backend::JitFn fn = nullptr;
};

// Compiles and loads; fails the test on an error.
std::unique_ptr<Compiled> compile(const Trace& trace, std::uint64_t memo_id = 0, std::span<const CalleeBody> callees = {}) {
  auto out = std::make_unique<Compiled>();
  auto code = build_trace_code(trace, memo_id ? memo_id : new_memo_id(), callees);
  if (!code) {
    ADD_FAILURE() << code.error();
    return out;
  }
  auto fn = out->memory.load(*code);
  if (!fn) {
    ADD_FAILURE() << fn.error();
    return out;
  }
  out->fn = *fn;
  return out;
}

std::string compile_error(const Trace& trace) {
  auto code = build_trace_code(trace, 1);
  return code ? std::string("<compiled>") : code.error();
}

TEST(JitCodegen, CountingLoopLeavesThroughTheRangeCheck) {
  Trace t = make_trace(TraceKind::Loop, {with(K::LoadLocal, 0), cint(1), op(K::AddInt), with(K::StoreLocal, 0), op(K::LoopBack)}, {0});
  auto c = compile(t);
  ASSERT_TRUE(c->fn);
  std::uint64_t values[1] = {box(kMaxInt - 4)};
  EXPECT_EQ(c->fn(values, 0), kFailed);
  EXPECT_EQ(values[0], box(kMaxInt));

  // Too deep a call refuses before touching the array; the limit itself runs.
  values[0] = box(5);
  EXPECT_EQ(c->fn(values, 10001), kFailed);
  EXPECT_EQ(values[0], box(5));
  values[0] = box(kMaxInt - 1);
  EXPECT_EQ(c->fn(values, 10000), kFailed);
  EXPECT_EQ(values[0], box(kMaxInt));
}

TEST(JitCodegen, SlotsSetNilGoBackNilAndLeaveWhenRead) {
  // Written back nil at the exit, unless stored again after the StoreNil.
  const std::uint64_t nil = brisel::value::kNilWord;
  auto c = compile(make_trace(TraceKind::Loop, {with(K::StoreNil, 1), op(K::Exit)}, {1}));
  ASSERT_TRUE(c->fn);
  std::uint64_t values[2] = {box(0), box(7)};
  EXPECT_EQ(c->fn(values, 0), 0u);
  EXPECT_EQ(values[1], nil);
  c = compile(make_trace(TraceKind::Loop, {with(K::StoreNil, 1), cint(5), with(K::StoreLocal, 1), op(K::Exit)}, {1}));
  ASSERT_TRUE(c->fn);
  EXPECT_EQ(c->fn(values, 0), 0u);
  EXPECT_EQ(values[1], box(5));

  // Slot 1 is read at the turn's start and set nil at its end: the second
  // turn's read leaves, handing back that turn's start (slot 1 nil).
  Trace t = make_trace(TraceKind::Loop,
                       {with(K::LoadLocal, 0), cint(3), op(K::LtInt), op(K::GuardTrue), op(K::PopTop),
                        with(K::LoadLocal, 1), op(K::PopTop), with(K::StoreNil, 1), with(K::LoadLocal, 0), cint(1),
                        op(K::AddInt), with(K::StoreLocal, 0), op(K::LoopBack)},
                       {0, 1});
  EXPECT_EQ(loads_after_store_nil(t), std::vector<bool>({false, false, false, false, false, true, false, false,
                                                         false, false, false, false, false}));
  c = compile(t);
  ASSERT_TRUE(c->fn);
  values[0] = box(0);
  values[1] = box(9);
  EXPECT_EQ(c->fn(values, 0), kFailed);
  EXPECT_EQ(values[0], box(1));
  EXPECT_EQ(values[1], nil);
}

TEST(JitCodegen, SlotsRoundTripThroughTheirTypes) {
  // An integer slot holding -1 and a float slot, read and written back by
  // a trace that leaves at once.
  Trace t = make_trace(TraceKind::Loop, {with(K::GuardFloat, 1), op(K::Exit)}, {0, 1});
  auto c = compile(t);
  ASSERT_TRUE(c->fn);
  std::uint64_t values[2] = {0x7FF87FFFFFFFFFFFull, fbits(-2.75)};
  EXPECT_EQ(c->fn(values, 0), 0u);
  EXPECT_EQ(values[0], 0x7FF87FFFFFFFFFFFull);
  EXPECT_EQ(values[1], fbits(-2.75));

  // A function trace that returns with an empty stack gives boxed 0.
  auto f = compile(make_trace(TraceKind::Function, {op(K::Exit)}, {}));
  ASSERT_TRUE(f->fn);
  EXPECT_EQ(f->fn(values, 0), box(0));
}

TEST(JitCodegen, SlotsStoredOnlySometimesGoBackOnlyOnceStored) {
  // Slot 1 is stored (then read) only in turns from `store_from` on, and
  // the turn with counter 2 fails after that store: the array keeps slot
  // 1's entry word (nil) until a turn that stored it has ended, whatever
  // the value the store gives. Stored right before its read, the slot
  // lives in the frame and a failure hands back the value the failing
  // turn stored, which that turn stores again in the interpreter before
  // anything reads it; stored on both sides of a branch (`join`), it is
  // handed back as the failing turn began.
  struct Case {
    std::int64_t store_from;
    bool as_float, join;
    std::uint64_t counter, slot;  // the words handed back
  };
  const std::uint64_t nil = brisel::value::kNilWord;
  const Case cases[] = {
      {10, true, false, box(4), nil},          // never stored
      {3, true, false, box(4), fbits(-0.0)},   // stored in turn 3
      {2, true, false, box(2), fbits(-0.0)},   // stored in the failing turn only
      {3, false, false, box(4), box(-1)},
      {2, false, false, box(2), box(-1)},
      {10, true, true, box(4), nil},
      {3, true, true, box(4), fbits(-0.0)},
      {2, true, true, box(2), nil},
      {2, false, true, box(2), nil},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.store_from * 4 + k.as_float * 2 + k.join);
    TraceOp value = k.as_float ? TraceOp::const_float(-0.0) : cint(-1);
    std::vector<TraceOp> ops = {with(K::LoadLocal, 0), cint(4), op(K::LtInt), op(K::GuardTrue), op(K::PopTop),
                                with(K::LoadLocal, 0), cint(k.store_from), op(K::GeInt), with(K::JumpIfFalse, 0)};
    const std::size_t skip = ops.size() - 1;
    if (k.join) {
      // counter < 100 always holds: the store on the other side never runs.
      for (TraceOp o : {with(K::LoadLocal, 0), cint(100), op(K::LtInt), with(K::JumpIfFalse, 16), value,
                        with(K::StoreLocal, 1), with(K::Jump, 18), value, with(K::StoreLocal, 1)})
        ops.push_back(o);
    } else {
      ops.push_back(value);
      ops.push_back(with(K::StoreLocal, 1));
    }
    for (TraceOp o : {with(k.as_float ? K::GuardFloat : K::GuardInt, 1), with(K::LoadLocal, 1), op(K::PopTop),
                      with(K::LoadLocal, 0), cint(2), op(K::NeInt), op(K::GuardTrue), op(K::PopTop)})
      ops.push_back(o);
    ops[skip].operand = ops.size();
    for (TraceOp o : {with(K::LoadLocal, 0), cint(1), op(K::AddInt), with(K::StoreLocal, 0), op(K::LoopBack)}) ops.push_back(o);
    auto c = compile(make_trace(TraceKind::Loop, ops, {0, 1}, !k.as_float));
    ASSERT_TRUE(c->fn);
    std::uint64_t values[2] = {box(0), nil};
    EXPECT_EQ(c->fn(values, 0), kFailed);
    EXPECT_EQ(values[0], k.counter);
    EXPECT_EQ(values[1], k.slot);
  }
}

TEST(JitCodegen, RejectedTraces) {
  struct Case {
    const char* what;
    Trace trace;
    const char* message;
  };
  // The branch leaves at height 0; the Jump to offset 77, which has no
  // operation, leaves at height 1.
  Trace jump_exits = make_trace(TraceKind::Loop,
                                {cint(1), with(K::JumpIfFalse, 3), op(K::Exit), cint(2), with(K::Jump, 77)}, {});
  Case cases[] = {
      {"empty", make_trace(TraceKind::Loop, {}, {}), "Trace has no operations"},
      {"value left at the back edge", make_trace(TraceKind::Loop, {cint(1), op(K::LoopBack)}, {}),
       "Stack height mismatch at loop header"},
      {"exits at heights 0 and 1", jump_exits, "Stack height mismatch at exit"},
      {"guard exit at 1, Exit at 0",
       make_trace(TraceKind::Loop, {cint(1), op(K::GuardTrue), op(K::PopTop), op(K::Exit)}, {}),
       "Stack height mismatch at exit"},
      {"underflow", make_trace(TraceKind::Loop, {with(K::StoreScope, 0), op(K::Exit)}, {}), "Stack underflow during analysis"},
      {"fallback", make_trace(TraceKind::Loop, {TraceOp::fallback(3), op(K::Exit)}, {}), "Trace contains fallback operations"},
      {"slot beyond a 32-bit displacement", make_trace(TraceKind::Loop, {op(K::Exit)}, {std::uint64_t{1} << 27}),
       "Slot number too large: 134217728"},
      {"unknown slot", make_trace(TraceKind::Loop, {with(K::LoadLocal, 7), op(K::PopTop), op(K::Exit)}, {0}),
       "Unknown local slot: 7"},
      {"int division", make_trace(TraceKind::Loop, {cint(1), cint(2), op(K::DivInt), op(K::PopTop), op(K::Exit)}, {}),
       "DivInt must not be JIT-compiled (true division is float; /0 must raise)"},
      {"list as a number",
       make_trace(TraceKind::Loop, {with(K::GuardList, 0), with(K::LoadLocal, 0), cint(1), op(K::AddInt),
                                    with(K::StoreLocal, 1), op(K::Exit)}, {0, 1}),
       "List value used as a number"},
      {"item of a number",
       make_trace(TraceKind::Loop, {with(K::GuardList, 0), with(K::LoadLocal, 1), cint(0), op(K::ListGetFloat),
                                    op(K::PopTop), op(K::Exit)}, {0, 1}),
       "List operation on a non-list"},
      {"store into a list slot",
       make_trace(TraceKind::Loop, {with(K::GuardList, 0), cint(1), with(K::StoreLocal, 0), op(K::Exit)}, {0}),
       "Store into a list slot"},
      {"list across a branch",
       make_trace(TraceKind::Loop, {with(K::GuardList, 0), with(K::LoadLocal, 0), cint(1), with(K::JumpIfFalse, 5),
                                    op(K::PopTop), op(K::Exit)}, {0}),
       "List value crosses a block edge"},
      {"pure call", make_trace(TraceKind::Loop, {cint(1), TraceOp::call_pure("g", 1), op(K::PopTop), op(K::Exit)}, {}),
       "CallPure not inlined before codegen"},
      {"recursion in a loop", make_trace(TraceKind::Loop, {cint(1), with(K::CallSelf, 1), op(K::PopTop), op(K::Exit)}, {}),
       "CallSelf in non-function trace (loop traces don't support recursion)"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.trace), c.message) << c.what;

  // A float result of a function trace leaves as the float's word.
  auto float_result = compile(make_trace(TraceKind::Function, {TraceOp::const_float(1.5), op(K::Exit)}, {}, false));
  ASSERT_TRUE(float_result->fn);
  std::uint64_t none[1] = {0};
  EXPECT_EQ(float_result->fn(none, 0), fbits(1.5));

  // Operations after a TailCallSelf in its block are neither analysed nor
  // compiled (the PopTop would underflow, the DivInt be refused).
  Trace tail = make_trace(TraceKind::Function, {with(K::TailCallSelf, 0), op(K::PopTop), op(K::DivInt)}, {});
  EXPECT_EQ(compile_error(tail), "<compiled>");
}

// f(a, b) = a OP b as a function trace; nullopt when it takes the failure exit.
std::optional<std::int64_t> run_binary(K kind, std::int64_t a, std::int64_t b) {
  auto c = compile(make_trace(TraceKind::Function, {with(K::LoadLocal, 0), with(K::LoadLocal, 1), op(kind), op(K::Exit)}, {0, 1}));
  if (!c->fn) return std::nullopt;
  std::uint64_t values[2] = {box(a), box(b)};
  std::uint64_t w = c->fn(values, 0);
  if (w == kFailed) return std::nullopt;
  return brisel_unbox_int(w);
}

TEST(JitCodegen, IntegerOperations) {
  struct Case {
    K kind;
    std::int64_t a, b;
    std::optional<std::int64_t> want;  // nullopt: the failure exit
  };
  const Case cases[] = {
      {K::AddInt, kMaxInt, 1, std::nullopt},
      {K::AddInt, kMaxInt - 1, 1, kMaxInt},
      {K::SubInt, kMinInt, 0, kMinInt},
      {K::SubInt, kMinInt, 1, std::nullopt},
      {K::MulInt, -3, 5, -15},
      {K::MulInt, 1 << 23, 1 << 23, std::nullopt},                                    // 2^46: outside
      {K::MulInt, std::int64_t{1} << 40, std::int64_t{1} << 40, std::nullopt},        // wraps to 0 in 64 bits
      {K::MulInt, std::int64_t{1} << 45, std::int64_t{-1} << 45, std::nullopt},       // overflows 64 bits
      {K::MulInt, -(1 << 23), 1 << 23, kMinInt},                                      // -2^46: inside
      {K::MulInt, (1 << 23) - 1, 1 << 23, (std::int64_t{1} << 46) - (1 << 23)},
      {K::MulInt, kMinInt, -1, std::nullopt},
      {K::MulInt, kMinInt, 1, kMinInt},
      {K::MulInt, kMaxInt, -1, -kMaxInt},
      {K::ModInt, -7, 3, 2},
      {K::ModInt, 7, -3, -2},
      {K::ModInt, 6, 3, 0},
      {K::ModInt, -6, 3, 0},
      {K::ModInt, kMinInt, -1, 0},
      {K::ModInt, 5, 0, std::nullopt},
      {K::LtInt, -1, 0, 1},
      {K::LeInt, 3, 3, 1},
      {K::GtInt, 3, 3, 0},
      {K::GeInt, -5, -4, 0},
      {K::EqInt, 9, 9, 1},
      {K::NeInt, 9, 9, 0},
      {K::MinInt, -4, 2, -4},
      {K::MaxInt, -4, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_binary(c.kind, c.a, c.b), c.want) << trace_op_text(op(c.kind)) << "(" << c.a << ", " << c.b << ")";
  }
}

TEST(JitCodegen, ProductsOfSumsPastThePayload) {
  // (a + b) * (a + b + 1): the sums may lie past the payload, untested,
  // and only the product is tested.
  auto c = compile(make_trace(TraceKind::Function,
                              {with(K::LoadLocal, 0), with(K::LoadLocal, 1), op(K::AddInt), op(K::DupTop), cint(1),
                               op(K::AddInt), op(K::MulInt), op(K::Exit)},
                              {0, 1}));
  ASSERT_TRUE(c->fn);
  const std::int64_t k = std::int64_t{1} << 22;
  const struct {
    std::int64_t a, b;
    std::optional<std::int64_t> want;
  } cases[] = {
      {k, k - 1, (2 * k - 1) * (2 * k)},    // 2^46 - 2^23: inside
      {k, k, std::nullopt},                 // 2^46 + 2^23
      {-k, -k, (-2 * k) * (-2 * k + 1)},    // from below
      {kMaxInt, kMaxInt, std::nullopt},     // past 64 bits
      {kMinInt, kMinInt, std::nullopt},
      {kMaxInt, kMinInt, 0},                // -1 * 0
  };
  for (const auto& t : cases) {
    std::uint64_t values[2] = {box(t.a), box(t.b)};
    const std::uint64_t w = c->fn(values, 0);
    EXPECT_EQ(w == kFailed ? std::nullopt : std::optional<std::int64_t>(brisel_unbox_int(w)), t.want) << t.a << ", " << t.b;
  }
}

TEST(JitCodegen, UnaryOperationsAndConstants) {
  auto run = [](std::vector<TraceOp> body, std::int64_t a) -> std::optional<std::int64_t> {
    std::vector<TraceOp> ops{with(K::LoadLocal, 0)};
    ops.insert(ops.end(), body.begin(), body.end());
    ops.push_back(op(K::Exit));
    auto c = compile(make_trace(TraceKind::Function, ops, {0}));
    if (!c->fn) return std::nullopt;
    std::uint64_t values[1] = {box(a)};
    std::uint64_t w = c->fn(values, 0);
    if (w == kFailed) return std::nullopt;
    return brisel_unbox_int(w);
  };
  EXPECT_EQ(run({op(K::AbsInt)}, -5), 5);
  EXPECT_EQ(run({op(K::AbsInt)}, kMinInt), std::nullopt);  // 2^46 does not fit
  EXPECT_EQ(run({op(K::BoolInt)}, -3), 1);
  EXPECT_EQ(run({op(K::BoolInt)}, 0), 0);
  EXPECT_EQ(run({op(K::RoundInt), op(K::IntCastInt)}, -8), -8);
  EXPECT_EQ(run({op(K::DupTop), op(K::MulInt)}, -9), 81);
  EXPECT_EQ(run({op(K::PopTop), with(K::GuardInt, 0), TraceOp::guard_name_value("n", 1), cint(-12)}, 0), -12);
  // A constant outside the payload modulo -1: x86's division would trap on
  // the most negative 64-bit number.
  EXPECT_EQ(run({op(K::PopTop), cint(std::numeric_limits<std::int64_t>::min()), cint(-1), op(K::ModInt)}, 0), 0);
}

TEST(JitCodegen, FloatOperations) {
  const double nan = std::nan("");
  struct Case {
    K kind;
    double a, b;
    std::int64_t want;
  };
  const Case compares[] = {
      {K::LtFloat, nan, 1.0, 0}, {K::LtFloat, 1.0, 2.0, 1}, {K::LeFloat, 2.0, 2.0, 1}, {K::LeFloat, nan, 2.0, 0},
      {K::GtFloat, 2.0, 1.0, 1}, {K::GtFloat, 1.0, nan, 0}, {K::GeFloat, nan, nan, 0}, {K::GeFloat, 2.0, 2.0, 1},
      {K::EqFloat, nan, nan, 0}, {K::EqFloat, 0.0, -0.0, 1}, {K::NeFloat, nan, 1.0, 1}, {K::NeFloat, 1.0, 1.0, 0},
  };
  for (const Case& c : compares) {
    auto f = compile(make_trace(TraceKind::Function,
                                {with(K::GuardFloat, 0), with(K::GuardFloat, 1), with(K::LoadLocal, 0),
                                 with(K::LoadLocal, 1), op(c.kind), op(K::Exit)},
                                {0, 1}, false));
    ASSERT_TRUE(f->fn);
    std::uint64_t values[2] = {fbits(c.a), fbits(c.b)};
    EXPECT_EQ(f->fn(values, 0), box(c.want)) << trace_op_text(op(c.kind)) << "(" << c.a << ", " << c.b << ")";
  }

  // Arithmetic on a float slot: (x + 0.5) * x - 1 written back as its bits.
  auto loop = compile(make_trace(TraceKind::Loop,
                                 {with(K::GuardFloat, 0), with(K::LoadLocal, 0), TraceOp::const_float(0.5), op(K::AddFloat),
                                  with(K::LoadLocal, 0), op(K::MulFloat), TraceOp::const_float(1.0), op(K::SubFloat),
                                  with(K::StoreLocal, 0), op(K::Exit)},
                                 {0}, false));
  ASSERT_TRUE(loop->fn);
  std::uint64_t values[1] = {fbits(3.0)};
  EXPECT_EQ(loop->fn(values, 0), 0u);
  EXPECT_EQ(values[0], fbits(9.5));
}

// Division and square root leave the trace where the interpreter raises (a
// zero divisor of either sign, a negative operand) and give a NaN back as
// the value world's one NaN.
TEST(JitCodegen, DivisionAndSquareRoot) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t canonical_nan = 0x7FF0000000000001ull;
  auto div = compile(make_trace(TraceKind::Loop,
                                {with(K::GuardFloat, 0), with(K::GuardFloat, 1), with(K::LoadLocal, 0),
                                 with(K::LoadLocal, 1), op(K::DivFloat), with(K::StoreLocal, 0), op(K::Exit)},
                                {0, 1}, false));
  auto root = compile(make_trace(TraceKind::Loop,
                                 {with(K::GuardFloat, 0), with(K::LoadLocal, 0), op(K::SqrtFloat), with(K::StoreLocal, 0),
                                  op(K::Exit)},
                                 {0}, false));
  ASSERT_TRUE(div->fn && root->fn);
  struct Case {
    bool is_div;
    double a, b;
    std::optional<std::uint64_t> want;  // nullopt: the failure exit
  };
  const Case cases[] = {
      {true, 1.0, 4.0, fbits(0.25)}, {true, -3.0, 0.5, fbits(-6.0)}, {true, 1.0, 0.0, std::nullopt},
      {true, 1.0, -0.0, std::nullopt}, {true, inf, inf, canonical_nan}, {true, 1.0, inf, fbits(0.0)},
      {false, 9.0, 0.0, fbits(3.0)}, {false, -0.0, 0.0, fbits(-0.0)}, {false, -1e-300, 0.0, std::nullopt},
      {false, std::nan(""), 0.0, canonical_nan}, {false, inf, 0.0, fbits(inf)},
  };
  for (const Case& c : cases) {
    std::uint64_t values[2] = {fbits(c.a), fbits(c.b)};
    const std::uint64_t r = (c.is_div ? div : root)->fn(values, 0);
    if (!c.want) {
      EXPECT_EQ(r, kFailed) << c.a << " " << c.b;
      EXPECT_EQ(values[0], fbits(c.a)) << "the slot as the turn began";
    } else {
      EXPECT_EQ(r, 0u) << c.a << " " << c.b;
      EXPECT_EQ(values[0], *c.want) << c.a << " " << c.b;
    }
  }
}

TEST(JitCodegen, FloorDivisionRoundsDownAndLeavesOnZeroAndRange) {
  struct Case {
    std::int64_t a, b;
    std::optional<std::int64_t> want;  // nullopt: the failure exit
  };
  const Case cases[] = {
      {7, 2, 3}, {-7, 2, -4}, {7, -2, -4}, {-7, -2, 3}, {-6, 3, -2}, {6, -3, -2}, {0, -5, 0},
      {5, 0, std::nullopt}, {kMinInt, -1, std::nullopt},  // 2^46 is outside the payload
      {kMinInt, 1, kMinInt}, {kMaxInt, -1, -kMaxInt},
  };
  for (const Case& c : cases) EXPECT_EQ(run_binary(K::FloorDivInt, c.a, c.b), c.want) << c.a << " // " << c.b;

  // By a constant power of two: a shift, the same floor.
  auto by_const = [](std::int64_t a, std::int64_t d) -> std::optional<std::int64_t> {
    auto c = compile(make_trace(TraceKind::Function, {with(K::LoadLocal, 0), cint(d), op(K::FloorDivInt), op(K::Exit)}, {0}));
    if (!c->fn) return std::nullopt;
    std::uint64_t values[1] = {box(a)};
    const std::uint64_t w = c->fn(values, 0);
    if (w == kFailed) return std::nullopt;
    return brisel_unbox_int(w);
  };
  for (std::int64_t a : {-9, -8, -1, 0, 1, 7, 8}) {
    EXPECT_EQ(by_const(a, 4), a >= 0 ? a / 4 : -((-a + 3) / 4)) << a;
    EXPECT_EQ(by_const(a, 1), a);
  }
  EXPECT_EQ(by_const(kMinInt, 2), kMinInt / 2);
  EXPECT_EQ(by_const(7, 3), 2);
  EXPECT_EQ(by_const(7, 0), std::nullopt);
}

TEST(JitCodegen, IntsBecomeFloatsForFloatOperations) {
  // a / b with Int a and b: both converted; a an Int and b a float: the one
  // below the top.
  auto both = compile(make_trace(TraceKind::Function,
                                 {with(K::LoadLocal, 0), with(K::LoadLocal, 1), op(K::IntToFloatBelow), op(K::IntToFloat),
                                  op(K::DivFloat), op(K::Exit)},
                                 {0, 1}, false));
  Trace left_trace = make_trace(TraceKind::Function,
                                {with(K::GuardInt, 0), with(K::GuardFloat, 1), with(K::LoadLocal, 0), with(K::LoadLocal, 1),
                                 op(K::IntToFloatBelow), op(K::SubFloat), op(K::Exit)},
                                {0, 1}, false);
  left_trace.param_count = 2;
  auto left = compile(left_trace);
  ASSERT_TRUE(both->fn && left->fn);
  std::uint64_t values[2] = {box(1), box(3)};
  EXPECT_EQ(both->fn(values, 0), fbits(1.0 / 3.0));
  values[0] = box(kMinInt);
  values[1] = box(-1);
  EXPECT_EQ(both->fn(values, 0), fbits(70368744177664.0));
  values[1] = box(0);
  EXPECT_EQ(both->fn(values, 0), kFailed);  // a zero divisor
  values[0] = box(-3);
  values[1] = fbits(0.5);
  EXPECT_EQ(left->fn(values, 0), fbits(-3.5));
  // A parameter of another type than its guard says refuses the call.
  values[0] = fbits(2.0);
  EXPECT_EQ(left->fn(values, 0), kFailed);
  values[0] = box(2);
  values[1] = box(1);
  EXPECT_EQ(left->fn(values, 0), kFailed);
}

TEST(JitCodegen, LoopCallsACompiledFunctionThroughItsWordOrInPlace) {
  // f(i) = 1.0 / (i - 2), compiled; the loop sums f(i) for i below slot 1,
  // calling f through the word past its slots, or running f's trace in
  // place when it is given (the word then holds nothing to call).
  const Trace f_trace = make_trace(TraceKind::Function,
                                   {TraceOp::const_float(1.0), with(K::GuardInt, 0), with(K::LoadLocal, 0), cint(2),
                                    op(K::SubInt), op(K::IntToFloat), op(K::DivFloat), op(K::Exit)},
                                   {0}, false);
  auto f = compile(f_trace);
  Trace loop = make_trace(TraceKind::Loop,
                          {with(K::GuardInt, 0), with(K::GuardInt, 1), with(K::GuardFloat, 2), with(K::LoadLocal, 0),
                           with(K::LoadLocal, 1), op(K::LtInt), op(K::GuardTrue), op(K::PopTop), with(K::LoadLocal, 2),
                           with(K::LoadLocal, 0), TraceOp::call_pure("f", 1), op(K::AddFloat), with(K::StoreLocal, 2),
                           with(K::LoadLocal, 0), cint(1), op(K::AddInt), with(K::StoreLocal, 0), op(K::LoopBack)},
                          {0, 1, 2}, false);
  loop.local_count = 3;
  loop.ops[10].kind = K::CallCompiledFloat;
  ASSERT_EQ(compiled_callees(loop), std::vector<std::string>{"f"});
  ASSERT_EQ(callee_word_slot(loop, 0), 3u);
  ASSERT_TRUE(f->fn);
  // A callee that does not run straight through, or whose parameter has
  // another type than the argument, is called.
  Trace branching = f_trace;
  branching.ops.insert(branching.ops.begin() + 3, {op(K::DupTop), with(K::JumpIfFalse, 5)});
  branching.offsets.clear();
  for (std::size_t i = 0; i < branching.ops.size(); ++i) branching.offsets.push_back(i);
  Trace float_param = f_trace;
  float_param.ops[1] = with(K::GuardFloat, 0);
  const struct {
    const char* name;
    const Trace* body;
    bool called;
  } cases[] = {{"no body", nullptr, true}, {"straight", &f_trace, false}, {"branching", &branching, true},
               {"float parameter", &float_param, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CalleeBody bodies[] = {{"f", c.body}};
    auto code = compile(loop, 0, bodies);
    ASSERT_TRUE(code->fn);
    const std::uint64_t word = c.called ? reinterpret_cast<std::uintptr_t>(f->fn) : 0;
    std::uint64_t values[4] = {box(3), box(6), fbits(0.0), word};
    EXPECT_EQ(code->fn(values, 0), kFailed);  // i = 6 leaves the range
    EXPECT_EQ(values[2], fbits(1.0 + 1.0 / 2 + 1.0 / 3));
    // f(2) divides by zero: the loop's turn fails and gives back its start.
    values[0] = box(0);
    values[2] = fbits(0.0);
    EXPECT_EQ(code->fn(values, 0), kFailed);
    EXPECT_EQ(values[0], box(2));
    EXPECT_EQ(values[2], fbits(-1.0 + -0.5 + 0.0));
  }
}

TEST(JitCodegen, LoopFloatConstantsKeepTheirValuesAcrossTurns) {
  // s = s * 1.0 + 0.5 + 1.5 + 2.5 + 0.5 + 3.5 + 4.5 + 5.5 while i < n: the
  // first constants are loaded once on entry, the later ones every turn.
  std::vector<TraceOp> ops = {with(K::GuardInt, 0), with(K::GuardInt, 1), with(K::GuardFloat, 2),
                              with(K::LoadLocal, 0), with(K::LoadLocal, 1), op(K::LtInt), op(K::GuardTrue),
                              op(K::PopTop), with(K::LoadLocal, 2), TraceOp::const_float(1.0), op(K::MulFloat)};
  for (double k : {0.5, 1.5, 2.5, 0.5, 3.5, 4.5, 5.5}) {
    ops.push_back(TraceOp::const_float(k));
    ops.push_back(op(K::AddFloat));
  }
  for (TraceOp o : {with(K::StoreLocal, 2), with(K::LoadLocal, 0), cint(1), op(K::AddInt), with(K::StoreLocal, 0),
                    op(K::LoopBack)})
    ops.push_back(o);
  Trace loop = make_trace(TraceKind::Loop, std::move(ops), {0, 1, 2}, false);
  loop.local_count = 3;
  auto c = compile(loop);
  ASSERT_TRUE(c->fn);
  std::uint64_t values[3] = {box(0), box(10), fbits(0.25)};
  EXPECT_EQ(c->fn(values, 0), kFailed);  // i = 10 leaves the range
  EXPECT_EQ(values[0], box(10));
  EXPECT_EQ(values[2], fbits(0.25 + 10 * 18.5));
}

TEST(JitCodegen, BranchesAndGuards) {
  // while i < n: i += 1 as the interpreter records it: the exit test jumps
  // past the loop (offset 9, not in the trace).
  Trace loop = make_trace(TraceKind::Loop,
                          {with(K::LoadLocal, 0), with(K::LoadLocal, 1), op(K::LtInt), with(K::JumpIfFalse, 9),
                           with(K::LoadLocal, 0), cint(1), op(K::AddInt), with(K::StoreLocal, 0), op(K::LoopBack)},
                          {0, 1});
  auto c = compile(loop);
  ASSERT_TRUE(c->fn);
  std::uint64_t values[2] = {box(-3), box(1000)};
  EXPECT_EQ(c->fn(values, 0), 0u);
  EXPECT_EQ(values[0], box(1000));
  EXPECT_EQ(values[1], box(1000));

  // A guard that holds goes on; one that fails writes the slots back and
  // answers all ones. A guard as the last operation always fails.
  Trace guarded = make_trace(TraceKind::Loop,
                             {with(K::LoadLocal, 0), op(K::GuardTrue), op(K::PopTop), cint(7), with(K::StoreLocal, 1),
                              op(K::Exit)},
                             {0, 1});
  // The guard's failure path leaves at height 1, the Exit at height 0.
  EXPECT_EQ(compile_error(guarded), "Stack height mismatch at exit");
  Trace guarded_ok = make_trace(TraceKind::Loop,
                                {with(K::LoadLocal, 0), op(K::GuardFalse), cint(7), with(K::StoreLocal, 1), op(K::Exit)},
                                {0, 1});
  auto g = compile(guarded_ok);
  ASSERT_TRUE(g->fn);
  std::uint64_t held[2] = {box(0), box(1)};
  EXPECT_EQ(g->fn(held, 0), 0u);
  EXPECT_EQ(held[1], box(7));
  std::uint64_t failed[2] = {box(4), box(1)};
  EXPECT_EQ(g->fn(failed, 0), kFailed);
  EXPECT_EQ(failed[0], box(4));
  EXPECT_EQ(failed[1], box(1));

  auto last = compile(make_trace(TraceKind::Loop, {cint(1), with(K::StoreLocal, 0), cint(1), op(K::GuardTrue)}, {0}));
  ASSERT_TRUE(last->fn);
  // A loop trace's failure hands back the slots as its turn began.
  std::uint64_t one[1] = {box(5)};
  EXPECT_EQ(last->fn(one, 0), kFailed);
  EXPECT_EQ(one[0], box(5));
}

// fact(n) = n <= 1 ? 1 : n * fact(n - 1), recorded as a function trace.
Trace factorial_trace() {
  Trace t = make_trace(TraceKind::Function,
                       {with(K::LoadLocal, 0), cint(1), op(K::LeInt), with(K::JumpIfFalse, 6), cint(1), op(K::Exit),
                        with(K::LoadLocal, 0), with(K::LoadLocal, 0), cint(1), op(K::SubInt), with(K::CallSelf, 1),
                        op(K::MulInt), op(K::Exit)},
                       {0});
  t.param_count = 1;
  return t;
}

TEST(JitCodegen, RecursiveCallsAreMemoised) {
  const std::uint64_t id = new_memo_id();
  auto c = compile(factorial_trace(), id);
  ASSERT_TRUE(c->fn);
  std::uint64_t values[1] = {box(10)};
  // At the depth limit the first recursive call is refused and the caller
  // fails with it.
  EXPECT_EQ(c->fn(values, 10000), kFailed);
  EXPECT_EQ(memo_lookup(id, 9), -1);

  values[0] = box(10);
  EXPECT_EQ(c->fn(values, 0), box(3628800));
  EXPECT_EQ(values[0], box(10));
  for (std::int64_t k = 1, f = 1; k <= 9; ++k) {
    f *= k;
    EXPECT_EQ(memo_lookup(id, static_cast<std::uint64_t>(k)), static_cast<std::int64_t>(box(f))) << k;
  }
  // Now the call is a hit: no call is made, so the depth limit is not met.
  EXPECT_EQ(c->fn(values, 10000), box(3628800));

  // Another compilation of the same function has its own entries.
  auto other = compile(factorial_trace());
  std::uint64_t small[1] = {box(3)};
  EXPECT_EQ(other->fn(small, 10000), kFailed);
  memo_forget(id);
  EXPECT_EQ(memo_lookup(id, 9), -1);
}

TEST(JitCodegen, RecursiveCalleeSeesTheCallersOtherSlots) {
  // g(n) with a second local slot 3: n == 0 ? slot 3 : g(n - 1) + 1, two
  // arguments so that the call is not memoised.
  Trace t = make_trace(TraceKind::Function,
                       {with(K::LoadLocal, 0), cint(0), op(K::EqInt), with(K::JumpIfFalse, 6), with(K::LoadLocal, 3),
                        op(K::Exit), with(K::LoadLocal, 0), cint(1), op(K::SubInt), with(K::LoadLocal, 1),
                        with(K::CallSelf, 2), cint(1), op(K::AddInt), op(K::Exit)},
                       {0, 1, 3});
  t.param_count = 2;
  auto c = compile(t);
  ASSERT_TRUE(c->fn);
  std::uint64_t values[4] = {box(5), box(0), 0, box(100)};
  EXPECT_EQ(c->fn(values, 0), box(105));
  EXPECT_EQ(values[3], box(100));
}

TEST(JitCodegen, TailCallRebindsOnlyParametersItPasses) {
  // h(a, b, c) with slots 0, 1, 2, 5: a == 0 ? b : (slot 5 += 1; h(a - 1, b + c))
  // with two arguments: c and slot 5 keep their values across the loop.
  Trace t = make_trace(TraceKind::Function,
                       {with(K::LoadLocal, 0), cint(0), op(K::EqInt), with(K::JumpIfFalse, 6), with(K::LoadLocal, 1),
                        op(K::Exit), with(K::LoadLocal, 5), cint(1), op(K::AddInt), with(K::StoreLocal, 5),
                        with(K::LoadLocal, 0), cint(1), op(K::SubInt), with(K::LoadLocal, 1), with(K::LoadLocal, 2),
                        op(K::AddInt), with(K::TailCallSelf, 2)},
                       {0, 1, 2, 5});
  t.param_count = 3;
  auto c = compile(t);
  ASSERT_TRUE(c->fn);
  std::uint64_t values[6] = {box(3), box(0), box(10), 0, 0, box(0)};
  EXPECT_EQ(c->fn(values, 0), box(30));
  EXPECT_EQ(values[0], box(0));
  EXPECT_EQ(values[1], box(30));
  EXPECT_EQ(values[2], box(10));
  EXPECT_EQ(values[5], box(3));
}

TEST(JitCodegen, BuiltinCalls) {
  // float(a) of three arguments (only the first is read) into a float slot.
  Trace t = make_trace(TraceKind::Loop,
                       {with(K::GuardFloat, 3), with(K::LoadLocal, 0), with(K::LoadLocal, 1), with(K::LoadLocal, 2),
                        TraceOp::call_builtin_pure(0, 3), with(K::StoreLocal, 3), op(K::Exit)},
                       {0, 1, 2, 3}, false);
  auto c = compile(t);
  ASSERT_TRUE(c->fn);
  std::uint64_t values[4] = {box(-3), box(1), box(2), fbits(0.0)};
  EXPECT_EQ(c->fn(values, 0), 0u);
  EXPECT_EQ(values[3], fbits(-3.0));

  // An unknown builtin answers all ones: the failure exit.
  Trace bad = make_trace(TraceKind::Loop, {cint(1), TraceOp::call_builtin_pure(9, 1), with(K::StoreLocal, 0), op(K::Exit)}, {0});
  auto b = compile(bad);
  ASSERT_TRUE(b->fn);
  std::uint64_t one[1] = {box(4)};
  EXPECT_EQ(b->fn(one, 0), kFailed);
  EXPECT_EQ(one[0], box(4));
}

TEST(JitCodegen, MachineCodeRunsWhereverItIsLoaded) {
  auto code = build_trace_code(factorial_trace(), new_memo_id());
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->imports.size(), 3u);  // unbox, lookup, store
  backend::CodeMemory first, second;
  auto f1 = first.load(*code);
  auto f2 = second.load(*code);
  ASSERT_TRUE(f1 && f2);
  ASSERT_NE(reinterpret_cast<void*>(*f1), reinterpret_cast<void*>(*f2));
  std::uint64_t a[1] = {box(5)}, b[1] = {box(6)};
  EXPECT_EQ((*f1)(a, 0), box(120));
  EXPECT_EQ((*f2)(b, 0), box(720));

  backend::MachineCode missing = *code;
  missing.imports[0].name = "brisel_no_such_function";
  auto r = first.load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no exported function brisel_no_such_function");
}

}  // namespace
}  // namespace brisel::jit
