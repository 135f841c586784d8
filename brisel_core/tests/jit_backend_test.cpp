// The function builder over the code generator: block parameters along
// loops, calls of imports, and the faults it refuses with a text.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/jit/backend/code_memory.h"
#include "brisel_core/src/jit/backend/function_builder.h"

namespace brisel::jit::backend {
namespace {

TEST(JitBackend, LoopParametersSwapWithoutClobbering) {
  // (a, b) -> (b, a + b) n times: the jump passes the block's own
  // parameters in swapped positions. values[0] = n; returns fib(n).
  FunctionBuilder b;
  Block head = b.new_block({Type::I64, Type::I64, Type::I64});
  Block body = b.new_block({});
  Block done = b.new_block({});
  b.jump(head, {b.iconst(0), b.iconst(1), b.load(b.values_param(), 0)});
  b.switch_to(head);
  auto p = b.block_params(head);
  b.branch(Cmp::Eq, p[2], b.iconst(0), done, {}, body, {});
  b.switch_to(body);
  b.jump(head, {p[1], b.iadd(p[0], p[1]), b.isub(p[2], b.iconst(1))});
  b.switch_to(done);
  b.ret(p[0]);
  auto code = b.finish();
  ASSERT_TRUE(code) << code.error();
  CodeMemory memory;
  auto fn = memory.load(*code);
  ASSERT_TRUE(fn) << fn.error();
  std::uint64_t values[1] = {90};
  EXPECT_EQ((*fn)(values, 0), 2880067194370816120ull);
}

TEST(JitBackend, BranchOnAComparisonResult) {
  // branch(ne|eq, icmp(cmp, x, 5), 0) for every comparison: values[0] = x;
  // returns 1 when the branch was taken.
  const Cmp cmps[] = {Cmp::Eq, Cmp::Ne, Cmp::Lt, Cmp::Le, Cmp::Gt, Cmp::Ge, Cmp::Ult, Cmp::Uge};
  auto holds = [](Cmp c, std::int64_t x) {
    switch (c) {
      case Cmp::Eq: return x == 5;
      case Cmp::Ne: return x != 5;
      case Cmp::Lt: return x < 5;
      case Cmp::Le: return x <= 5;
      case Cmp::Gt: return x > 5;
      case Cmp::Ge: return x >= 5;
      // -100 is above 5 unsigned.
      case Cmp::Ult: return x >= 0 && x < 5;
      case Cmp::Uge: return x < 0 || x >= 5;
    }
    return false;
  };
  CodeMemory memory;
  for (Cmp cmp : cmps) {
    for (Cmp test : {Cmp::Ne, Cmp::Eq}) {
      FunctionBuilder b;
      Block yes = b.new_block({}), no = b.new_block({});
      Value flag = b.icmp(cmp, b.load(b.values_param(), 0), b.iconst(5));
      b.branch(test, flag, b.iconst(0), yes, {}, no, {});
      b.switch_to(yes);
      b.ret(b.iconst(1));
      b.switch_to(no);
      b.ret(b.iconst(0));
      auto code = b.finish();
      ASSERT_TRUE(code) << code.error();
      auto fn = memory.load(*code);
      ASSERT_TRUE(fn) << fn.error();
      for (std::int64_t x : {4, 5, 6, -100}) {
        std::uint64_t values[1] = {static_cast<std::uint64_t>(x)};
        bool taken = holds(cmp, x) == (test == Cmp::Ne);
        EXPECT_EQ((*fn)(values, 0), taken ? 1u : 0u) << static_cast<int>(cmp) << " " << static_cast<int>(test) << " " << x;
      }
    }
  }
}

TEST(JitBackend, LoopParametersRotateAndShift) {
  // (a, b, c, d) -> (b, c, a, a + d) n times: a cycle of three parameters
  // and one that reads another before it is overwritten. values[0] = n;
  // returns a * 1000 + b * 100 + c * 10 + d % 10.
  FunctionBuilder b;
  Block head = b.new_block({Type::I64, Type::I64, Type::I64, Type::I64, Type::I64});
  Block body = b.new_block({});
  Block done = b.new_block({});
  b.jump(head, {b.iconst(1), b.iconst(2), b.iconst(3), b.iconst(0), b.load(b.values_param(), 0)});
  b.switch_to(head);
  auto p = b.block_params(head);
  b.branch(Cmp::Eq, p[4], b.iconst(0), done, {}, body, {});
  b.switch_to(body);
  b.jump(head, {p[1], p[2], p[0], b.iadd(p[0], p[3]), b.isub(p[4], b.iconst(1))});
  b.switch_to(done);
  Value r = b.iadd(b.iadd(b.imul(p[0], b.iconst(1000)), b.imul(p[1], b.iconst(100))),
                   b.iadd(b.imul(p[2], b.iconst(10)), b.srem(p[3], b.iconst(10))));
  b.ret(r);
  auto code = b.finish();
  ASSERT_TRUE(code) << code.error();
  CodeMemory memory;
  auto fn = memory.load(*code);
  ASSERT_TRUE(fn) << fn.error();
  // After 4 turns: (2, 3, 1), d = 1 + 2 + 3 + 1 = 7.
  std::uint64_t values[1] = {4};
  EXPECT_EQ((*fn)(values, 0), 2317u);
}

TEST(JitBackend, RemaindersByConstantsTruncateAsDivision) {
  // srem(x, k) for constant divisors (taken without a division): the
  // remainder C++'s % gives, over dividends of every size and sign.
  const std::int64_t divisors[] = {2, 3, 7, 10, 16, 641, 1000, 5000000000, (std::int64_t{1} << 46) - 1,
                                   -2, -3, -7, -10, -16, -641, -(std::int64_t{1} << 46), INT64_MIN, INT64_MAX};
  std::vector<std::int64_t> dividends = {0, 1, -1, 6, -6, 7, -7, INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1};
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    dividends.push_back(static_cast<std::int64_t>(x) >> (i % 64));
  }
  CodeMemory memory;
  for (std::int64_t k : divisors) {
    FunctionBuilder b;
    b.ret(b.srem(b.load(b.values_param(), 0), b.iconst(k)));
    auto code = b.finish();
    ASSERT_TRUE(code) << code.error();
    auto fn = memory.load(*code);
    ASSERT_TRUE(fn) << fn.error();
    for (std::int64_t n : dividends) {
      std::uint64_t values[1] = {static_cast<std::uint64_t>(n)};
      ASSERT_EQ(static_cast<std::int64_t>((*fn)(values, 0)), n % k) << n << " % " << k;
    }
  }
}

TEST(JitBackend, ComparisonsAndOverflowsReadAsValues) {
  // A comparison branched on and also passed on as a value, a float
  // comparison and a product's overflow returned as values: values[0] = x,
  // values[1] = y; returns (x < y) * 100 + (x >= 2.0 as a float) * 10 +
  // overflow(x * y), the comparison taken on the branch's way on.
  CodeMemory memory;
  FunctionBuilder b;
  Value x = b.load(b.values_param(), 0), y = b.load(b.values_param(), 8);
  Value lt = b.icmp(Cmp::Lt, x, y);
  Value ge = b.fcmp(FCmp::Ge, b.itof(x), b.fconst(2.0));
  FunctionBuilder::Product prod = b.imul_overflow(x, y);
  Block join = b.new_block({Type::I64, Type::I64});
  Block other = b.new_block({});
  const Value taken_args[] = {lt, prod.overflow};
  b.branch(Cmp::Ne, lt, b.iconst(0), join, taken_args, other, {});
  b.switch_to(other);
  b.jump(join, {b.iconst(0), prod.overflow});
  b.switch_to(join);
  auto jp = b.block_params(join);
  b.ret(b.iadd(b.iadd(b.imul(jp[0], b.iconst(100)), b.imul(ge, b.iconst(10))), jp[1]));
  auto code = b.finish();
  ASSERT_TRUE(code) << code.error();
  auto fn = memory.load(*code);
  ASSERT_TRUE(fn) << fn.error();
  struct Case {
    std::int64_t x, y;
    std::uint64_t want;
  };
  for (const Case& c : {Case{1, 5, 100}, Case{5, 1, 10}, Case{3, 3, 10}, Case{std::int64_t{1} << 40, std::int64_t{1} << 40, 11},
                        Case{-(std::int64_t{1} << 40), std::int64_t{1} << 40, 101}}) {
    std::uint64_t values[2] = {static_cast<std::uint64_t>(c.x), static_cast<std::uint64_t>(c.y)};
    EXPECT_EQ((*fn)(values, 0), c.want) << c.x << " " << c.y;
  }
}

TEST(JitBackend, ImportsAreCalledThroughTheirSlots) {
  FunctionBuilder b;
  auto imp = b.declare_import("brisel_unbox_int", {Type::I64}, Type::I64);
  ASSERT_TRUE(imp);
  auto again = b.declare_import("brisel_unbox_int", {Type::I64}, Type::I64);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, imp->id);
  auto other = b.declare_import("brisel_unbox_int", {Type::I64}, Type::F64);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "brisel_unbox_int is already declared with another signature");
  b.ret(b.call(*imp, {b.load(b.values_param(), 0)}));
  auto code = b.finish();
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(code->imports.size(), 1u);
  CodeMemory memory;
  auto fn = memory.load(*code);
  ASSERT_TRUE(fn) << fn.error();
  std::uint64_t values[1] = {0x7FF87FFFFFFFFFFEull};
  EXPECT_EQ((*fn)(values, 0), static_cast<std::uint64_t>(-2));
}

TEST(JitBackend, IndexedLoadsAndFrameAreas) {
  // values = {k, 10, 20, 30}: the word at values + 8 * (k + 1), kept in a
  // frame area across a loop that counts k down, plus the area's address
  // taken as a value (stored into the area itself and read back through it).
  FunctionBuilder b;
  Value values = b.values_param();
  Value area = b.stack_area(2);
  Value k = b.load(values, 0);
  b.store(area, 0, b.load_indexed(values, k, 3, 8));
  b.store(area, 8, area);
  Block head = b.new_block({Type::I64});
  Block body = b.new_block({});
  Block done = b.new_block({});
  b.jump(head, {k});
  b.switch_to(head);
  Value n = b.block_params(head)[0];
  b.branch(Cmp::Eq, n, b.iconst(0), done, {}, body, {});
  b.switch_to(body);
  b.jump(head, {b.isub(n, b.iconst(1))});
  b.switch_to(done);
  Value through = b.load(b.load(area, 8), 0);
  b.ret(b.iadd(through, b.load(area, 0)));
  auto code = b.finish();
  ASSERT_TRUE(code) << code.error();
  CodeMemory memory;
  auto fn = memory.load(*code);
  ASSERT_TRUE(fn) << fn.error();
  for (std::uint64_t pick : {0, 1, 2}) {
    std::uint64_t words[4] = {pick, 10, 20, 30};
    EXPECT_EQ((*fn)(words, 0), 2 * words[pick + 1]);
  }
}

TEST(JitBackend, BranchOnAWordWhereItLies) {
  // values = {a, w}: taken when w == 7 (an immediate) or w == a (a
  // register), handing a + 100 to the taken block's parameter (its moves
  // lie after the function's blocks).
  CodeMemory memory;
  for (bool against_register : {false, true}) {
    FunctionBuilder b;
    Value values = b.values_param();
    Value a = b.load(values, 0);
    Value plus = b.iadd(a, b.iconst(100));
    Block yes = b.new_block({Type::I64}), no = b.new_block({});
    const Value args[] = {plus};
    b.branch_load(Cmp::Eq, values, 8, against_register ? a : b.iconst(7), yes, args, no, {});
    b.switch_to(yes);
    b.ret(b.block_params(yes)[0]);
    b.switch_to(no);
    b.ret(b.iconst(-1));
    auto code = b.finish();
    ASSERT_TRUE(code) << code.error();
    auto fn = memory.load(*code);
    ASSERT_TRUE(fn) << fn.error();
    const std::uint64_t no_way = ~std::uint64_t{0};
    std::uint64_t same[2] = {7, 7}, seven[2] = {3, 7}, other[2] = {7, 8};
    EXPECT_EQ((*fn)(same, 0), 107u);
    EXPECT_EQ((*fn)(seven, 0), against_register ? no_way : 103u);
    EXPECT_EQ((*fn)(other, 0), no_way);
  }
}

TEST(JitBackend, RefusesIllFormedFunctions) {
  struct Case {
    const char* what;
    std::function<void(FunctionBuilder&)> build;
    const char* error;
  };
  const Case cases[] = {
      {"float where an int is required",
       [](FunctionBuilder& b) { b.ret(b.iadd(b.fconst(1.0), b.iconst(1))); },
       "iadd: operand 1 is f64 where an i64 is required"},
      {"float argument for an int parameter",
       [](FunctionBuilder& b) {
         Block k = b.new_block({Type::I64});
         b.jump(k, {b.fconst(2.0)});
         b.switch_to(k);
         b.ret(b.block_params(k)[0]);
       },
       "argument 0 of a jump to block 1 is f64 where an i64 is required"},
      {"wrong argument count",
       [](FunctionBuilder& b) {
         Block k = b.new_block({Type::I64});
         b.jump(k, {});
       },
       "jump to block 1 with 0 arguments; the block takes 1"},
      {"block without an end", [](FunctionBuilder& b) { b.iconst(1); }, "block 0 does not end with a jump or return"},
      {"jump to a block without code",
       [](FunctionBuilder& b) { b.jump(b.new_block({}), {}); },
       "block 1 is jumped to but has no code"},
      {"code after the end", [](FunctionBuilder& b) {
         b.ret(b.iconst(0));
         b.iconst(1);
       },
       "iconst after the end of block 0"},
  };
  for (const Case& c : cases) {
    FunctionBuilder b;
    c.build(b);
    auto code = b.finish();
    ASSERT_FALSE(code) << c.what;
    EXPECT_EQ(code.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace brisel::jit::backend
