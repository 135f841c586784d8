// The compact IR JSON form.
#include <limits>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/pure.h"
#include "brisel_core/tests/ir_test_support.h"

namespace brisel::ir {
namespace {

using testing::int_node;
using testing::op_node;

// Texts are compared whole, so key order matters: objects are expected with their keys in
// alphabetical order, as in args, kwargs, op, pos, tail. A case that gains a key has to place it
// by that order.
TEST(IrPure, CompactValues) {
  // The span 3 to 8 must show as pos, as must 0 to 5 below, while 0 to 0 counts as no span and
  // prints no pos.
  Op add_tail(IROpCode::Add, nodes(int_node(1), int_node(2)), {}, true, 3, 8);
  Op kw(IROpCode::Nop);
  // b goes in before a, yet the expected text lists a first: kwargs print by key, not by order of
  // insertion.
  kwargs_insert_full(kw.kwargs, "b", int_node(1));
  kwargs_insert_full(kw.kwargs, "a", IR());
  // Target and operand stay unset here and their keys vanish from the text, unlike the unset
  // variant of PatternStruct, which prints as null.
  Broadcast bare;
  bare.operator_ = String{"+"};
  bare.broadcast_type = BroadcastType::Lambda;
  Broadcast full;
  full.target = Ref{"xs", 0, 2};
  full.operator_ = String{"*"};
  full.operand = int_node(2);
  Dict dict;
  dict.entries.push_back(DictEntry{String{"k"}, Bool{false}});
  struct Case {
    IR node;
    const char* json;
  };
  Case cases[] = {
      {op_node(IROpCode::Add, nodes(int_node(1), int_node(2))), R"({"args":[1,2],"kwargs":{},"op":"Add"})"},
      {std::move(add_tail), R"({"args":[1,2],"kwargs":{},"op":"Add","pos":[3,8],"tail":true})"},
      {op_node(IROpCode::Nop, {}, 0, 5), R"({"args":[],"kwargs":{},"op":"Nop","pos":[0,5]})"},
      {std::move(kw), R"({"args":[],"kwargs":{"a":null,"b":1},"op":"Nop"})"},
      {Call(Ref{"f", 4, 5}, nodes(String{"x"}), {}, 0, 0, true), R"({"args":["x"],"call":{"ref":"f"},"kwargs":{},"tail":true})"},
      {Tuple{nodes(int_node(1), String{"x"})}, R"([1,"x"])"},
      {Tuple{}, "[]"},
      {Bytes{{0, 10, 255}}, R"({"bytes":"000aff"})"},
      {Bytes{}, R"({"bytes":""})"},
      {Ref{"x", -1, -1}, R"({"ref":"x"})"},
      {IR(), "null"},
      {Float{std::numeric_limits<double>::quiet_NaN()}, "null"},
      {Float{1e16}, "1e+16"},
      {PatternWildcard{}, R"("_")"},
      {std::move(bare), R"({"broadcast":"Lambda","operator":"+"})"},
      {std::move(full), R"({"broadcast":"Binary","operand":2,"operator":"*","target":{"ref":"xs"}})"},
      {PatternStruct{"P", std::nullopt, {"a"}}, R"({"pat_struct":{"fields":["a"],"name":"P","variant":null}})"},
      {PatternEnum{"E", "V"}, R"({"pat_enum":{"enum":"E","variant":"V"}})"},
      {Slice{IR(), IR(), IR()}, R"({"slice":[null,null,null]})"},
      {std::move(dict), R"({"dict":[["k",false]]})"},
      {List{nodes(Decimal{"1"}, Imaginary{"2"}, Identifier{"i"})},
       R"({"list":[{"decimal":"1"},{"imaginary":"2"},{"id":"i"}]})"},
      {Program{nodes(Set{}, PatternLiteral{int_node(1)}, PatternVar{"v"})},
       R"({"program":[{"set":[]},{"pat_lit":1},{"pat_var":"v"}]})"},
      {PatternOr{nodes(PatternTuple{})}, R"({"pat_or":[{"pat_tuple":[]}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_json(c.node), c.json);
}

TEST(IrPure, PrettyText) {
  EXPECT_EQ(compact_json_pretty(Identifier{"x"}), "{\n  \"id\": \"x\"\n}");
  EXPECT_EQ(compact_json_pretty(op_node(IROpCode::Add, {})),
            "{\n  \"args\": [],\n  \"kwargs\": {},\n  \"op\": \"Add\"\n}");
}

TEST(IrPure, DeepTree) {
  // With this depth the last two steps are i = 199998 (remainder 8, a List) and i = 199999
  // (remainder 9, a Tuple led by null), hence the prefix checked below. A conversion that recursed
  // once per level could run out of stack here.
  IR t = testing::deep_mixed_chain(200000);
  json::Value v = ir_to_compact_value(t);
  EXPECT_EQ(v.kind(), json::Value::Kind::Array);
  EXPECT_TRUE(compact_json(t).starts_with(R"([null,{"list":[)"));
}

}  // namespace
}  // namespace brisel::ir
