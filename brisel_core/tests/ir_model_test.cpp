// The IR node model and its structural operations: keyword map, deep copy,
// equality, and trees far deeper than the C stack could recurse through.
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/display.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/ir/json.h"
#include "brisel_core/tests/ir_test_support.h"

namespace brisel::ir {
namespace {

using testing::deep_mixed_chain;
using testing::int_node;
using testing::op_node;

TEST(IrOpcode, NamesAndValuesAreOneList) {
  EXPECT_EQ(static_cast<int>(IROpCode::Add), 1);
  EXPECT_EQ(static_cast<int>(IROpCode::OpIf), 50);
  EXPECT_EQ(static_cast<int>(IROpCode::CheckReturn), 80);
  for (unsigned v = 1; v <= kIROpCodeCount; ++v) {
    const auto op = ir_opcode_from_value(v);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(ir_opcode_from_name(ir_opcode_name(*op)), op);
  }
  EXPECT_EQ(ir_opcode_name(IROpCode::NdEmptyTopos), "NdEmptyTopos");
  EXPECT_FALSE(ir_opcode_from_value(0));
  EXPECT_FALSE(ir_opcode_from_value(81));
  EXPECT_FALSE(ir_opcode_from_name("add"));
  EXPECT_EQ(broadcast_type_name(BroadcastType::NDRecursion), "NDRecursion");
  EXPECT_EQ(broadcast_type_from_name("If"), BroadcastType::If);
  EXPECT_FALSE(broadcast_type_from_value(6));
}

TEST(IrModel, AccessAndMoveLeaveNone) {
  IR n = Op{IROpCode::Add, nodes(int_node(1), int_node(2)), {}, false, 0, 5};
  ASSERT_TRUE(n.is<Op>());
  EXPECT_EQ(n.kind(), Kind::Op);
  EXPECT_EQ(n.as<Call>(), nullptr);
  EXPECT_EQ(n.get<Op>().args[1].get<Int>().value, 2);

  IR moved = std::move(n);
  EXPECT_TRUE(n.is<None>());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.is<Op>());

  // Replacing a node by one of its own descendants keeps the descendant.
  IR wrapper = PatternLiteral{std::move(moved)};
  wrapper = std::move(wrapper.get<PatternLiteral>().value);
  ASSERT_TRUE(wrapper.is<Op>());
  EXPECT_EQ(wrapper.get<Op>().end_byte, 5u);
}

TEST(IrKwMap, ReinsertKeepsPositionAndReturnsOldNode) {
  KwMap m = kwargs_with_capacity(2);
  EXPECT_TRUE(m.empty());
  auto r1 = kwargs_insert_full(m, "x", int_node(1));
  auto r2 = kwargs_insert_full(m, "y", int_node(2));
  auto r3 = kwargs_insert_full(m, "x", int_node(3));
  EXPECT_EQ(r1.position, 0u);
  EXPECT_FALSE(r1.previous);
  EXPECT_EQ(r2.position, 1u);
  EXPECT_EQ(r3.position, 0u);
  ASSERT_TRUE(r3.previous);
  EXPECT_EQ(r3.previous->get<Int>().value, 1);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].key, "x");
  EXPECT_EQ(m[0].value.get<Int>().value, 3);
  EXPECT_EQ(m[1].key, "y");
  EXPECT_EQ(m.find("y")->get<Int>().value, 2);
  EXPECT_EQ(m.find("z"), nullptr);
  kwargs_reserve(m, 10);
  EXPECT_EQ(m.size(), 2u);
}

// A keyword map of hundreds of thousands of entries is built, searched,
// compared and read back from JSON in time proportional to its size (a
// linear search per key would take minutes here and hit the test timeout).
TEST(IrKwMap, LargeMapsStayLinear) {
  constexpr int kEntries = 400000;
  // Keys in a scattered order, each inserted twice: the second insertion
  // replaces the node and keeps the first position.
  auto key = [](int i) { return "k" + std::to_string((std::int64_t{i} * 7919) % kEntries); };
  Op a(IROpCode::Call);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kEntries; ++i) {
      auto r = kwargs_insert_full(a.kwargs, key(i), int_node(round * kEntries + i));
      ASSERT_EQ(r.position, static_cast<std::size_t>(i));
      ASSERT_EQ(r.previous.has_value(), round == 1);
    }
  }
  ASSERT_EQ(a.kwargs.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(a.kwargs.find(key(12345))->get<Int>().value, kEntries + 12345);
  EXPECT_EQ(a.kwargs.find("k-1"), nullptr);
  // The same entries in the reverse order are equal; one changed node is not.
  Op b(IROpCode::Call);
  for (int i = kEntries; i-- > 0;) kwargs_insert_full(b.kwargs, key(i), int_node(kEntries + i));
  IR x = std::move(a);
  IR y = std::move(b);
  EXPECT_TRUE(ir_eq(x, y));
  IR copy = ir_clone(x);
  EXPECT_TRUE(ir_eq(copy, x));
  *copy.get<Op>().kwargs.find(key(kEntries - 1)) = int_node(-1);
  EXPECT_FALSE(ir_eq(copy, y));
  std::string text;
  serialize_ir_json(x, text);
  auto back = deserialize_ir_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(ir_eq(*back, x));
  EXPECT_EQ(back->get<Op>().kwargs[7].key, key(7));
}

TEST(IrClone, CopiesEverythingAndSharesNothing) {
  testing::RandomTrees gen(7);
  for (int i = 0; i < 200; ++i) {
    IR t = gen.tree(5);
    IR c = ir_clone(t);
    EXPECT_EQ(ir_debug_string(c), ir_debug_string(t));
    t = IR();  // the copy outlives the original
    EXPECT_FALSE(ir_debug_string(c).empty());
  }
  // NaN keeps its bits.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000abcULL});
  IR f = Float{nan};
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ir_clone(f).get<Float>().value), 0x7ff8000000000abcULL);

  Nodes seq = nodes(int_node(1), op_node(IROpCode::Neg, nodes(int_node(2))), int_node(3));
  Nodes part = ir_slice_to_vec(std::span<const IR>(seq).subspan(1, 2));
  ASSERT_EQ(part.size(), 2u);
  EXPECT_TRUE(ir_eq(part[0], seq[1]));
  EXPECT_EQ(ir_vec_clone(seq).size(), 3u);
}

IR kw_op(std::initializer_list<const char*> keys) {
  Op op{IROpCode::Call};
  for (const char* k : keys) kwargs_insert_full(op.kwargs, k, int_node(1));
  return op;
}

TEST(IrEq, FollowsTheStructuralRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  IR with_nan = op_node(IROpCode::Add, nodes(int_node(1), Float{nan}));
  EXPECT_FALSE(ir_eq(with_nan, ir_clone(with_nan)));
  EXPECT_TRUE(ir_eq(Float{0.0}, Float{-0.0}));

  IR ab = kw_op({"a", "b"});
  IR ba = kw_op({"b", "a"});
  EXPECT_TRUE(ir_eq(ab, ba));
  EXPECT_NE(ir_debug_string(ab), ir_debug_string(ba));
  EXPECT_FALSE(ir_eq(ab, kw_op({"a", "c"})));
  EXPECT_FALSE(ir_eq(ab, kw_op({"a"})));

  EXPECT_FALSE(ir_eq(Set{nodes(int_node(1), int_node(2))}, Set{nodes(int_node(2), int_node(1))}));
  EXPECT_TRUE(ir_eq(Set{nodes(int_node(1), int_node(2))}, Set{nodes(int_node(1), int_node(2))}));
  EXPECT_FALSE(ir_eq(Ref{"x", 0, 1}, Ref{"x", 0, 2}));
  EXPECT_FALSE(ir_eq(op_node(IROpCode::Add, {}, 0, 5), op_node(IROpCode::Add, {}, 1, 5)));
  EXPECT_FALSE(ir_eq(op_node(IROpCode::Add, {}), op_node(IROpCode::Sub, {})));
  EXPECT_FALSE(ir_eq(List{nodes(int_node(1))}, Tuple{nodes(int_node(1))}));
  EXPECT_FALSE(ir_eq(PatternStruct{"P", std::nullopt, {}}, PatternStruct{"P", "", {}}));
  EXPECT_TRUE(ir_eq(IR(), IR()));
  EXPECT_TRUE(ir_eq(PatternWildcard{}, PatternWildcard{}));

  Broadcast b1;
  b1.operator_ = String{"+"};
  Broadcast b2;
  b2.operator_ = String{"+"};
  b2.target = IR();
  EXPECT_FALSE(ir_eq(IR(std::move(b1)), IR(std::move(b2))));

  // Differences deep below the root are found.
  IR deep1 = deep_mixed_chain(50);
  IR deep2 = deep_mixed_chain(50);
  EXPECT_TRUE(ir_eq(deep1, deep2));
  IR* leaf = &deep2;
  while (kind_has_children(leaf->kind())) {
    IR* last = nullptr;
    for_each_child(*leaf, [&](IR& c) { last = &c; });
    leaf = last;
  }
  *leaf = int_node(8);
  EXPECT_FALSE(ir_eq(deep1, deep2));
}

TEST(IrModel, PatternStructVariantAbsentDiffersFromEmpty) {
  IR absent = PatternStruct{"P", std::nullopt, {"a"}};
  IR empty = PatternStruct{"P", "", {"a"}};
  EXPECT_EQ(ir_debug_string(absent), "PatternStruct { name: \"P\", variant: None, fields: [\"a\"] }");
  EXPECT_EQ(ir_debug_string(empty), "PatternStruct { name: \"P\", variant: Some(\"\"), fields: [\"a\"] }");
}

// 200,000 nested nodes through every kind of child slot: built, copied,
// compared, printed and dropped without recursion on the C stack.
TEST(IrDeepTree, TwoHundredThousandLevels) {
  constexpr std::size_t kDepth = 200000;
  IR a = deep_mixed_chain(kDepth);
  IR b = ir_clone(a);
  EXPECT_TRUE(ir_eq(a, b));
  std::string text = ir_debug_string(b);
  EXPECT_TRUE(text.starts_with("Tuple([None, "));
  EXPECT_NE(text.find("Int(7)"), std::string::npos);

  IR ops = int_node(1);
  for (std::size_t i = 0; i < kDepth; ++i) ops = op_node(IROpCode::Neg, nodes(std::move(ops)));
  IR ops2 = ir_clone(ops);
  EXPECT_TRUE(ir_eq(ops, ops2));
  ops2 = IR();
  ops = IR();
}

}  // namespace
}  // namespace brisel::ir
