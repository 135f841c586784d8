// The one-line display form of IR nodes.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/display.h"
#include "brisel_core/tests/ir_test_support.h"

namespace brisel::ir {
namespace {

using testing::int_node;
using testing::op_node;

// Each row pairs a node with its exact text, so a change in spacing, field order or quoting fails
// here. Ref prints its fields by position, while Op, Call, Slice, Broadcast and PatternEnum name
// theirs. Op puts tail before the byte offsets and Call puts it last.
TEST(IrDisplay, VariantForms) {
  // The last three values are tail, start_byte and end_byte. Inserting "b" before "a" shows that
  // kwargs print in insertion order, not sorted.
  Op kw{IROpCode::OpIf, nodes(Bool{true}), {}, true, 3, 9};
  kwargs_insert_full(kw.kwargs, "b", IR());
  kwargs_insert_full(kw.kwargs, "a", Identifier{"x"});
  Dict dict;
  dict.entries.push_back(DictEntry{String{"k"}, int_node(-1)});
  // Left without target and operand, which then print as None. In the second Broadcast both are
  // set and print inside Some(...), while the operator prints without that wrapper in either case.
  Broadcast bare;
  bare.operator_ = String{"+"};
  Broadcast full;
  full.target = Ref{"xs", -1, -1};
  full.operator_ = String{"*"};
  full.operand = int_node(2);
  full.broadcast_type = BroadcastType::NDMap;

  struct Case {
    IR node;
    const char* text;
  };
  Case cases[] = {
      {op_node(IROpCode::Add, nodes(int_node(1), int_node(2)), 0, 5),
       "Op { opcode: Add, args: [Int(1), Int(2)], kwargs: {}, tail: false, start_byte: 0, end_byte: 5 }"},
      {Call{Ref{"f", 0, 1}, {}, {}, 0, 3, false},
       "Call { func: Ref(\"f\", 0, 1), args: [], kwargs: {}, start_byte: 0, end_byte: 3, tail: false }"},
      {std::move(kw),
       "Op { opcode: OpIf, args: [Bool(true)], kwargs: {\"b\": None, \"a\": Identifier(\"x\")}, tail: true, "
       "start_byte: 3, end_byte: 9 }"},
      {IR(), "None"},
      {PatternWildcard{}, "PatternWildcard"},
      {Bytes{{104, 0, 255}}, "Bytes([104, 0, 255])"},
      {Bytes{}, "Bytes([])"},
      {Decimal{"1.50"}, "Decimal(\"1.50\")"},
      {Imaginary{"2"}, "Imaginary(\"2\")"},
      {PatternVar{"v"}, "PatternVar(\"v\")"},
      {List{}, "List([])"},
      {Program{nodes(int_node(1))}, "Program([Int(1)])"},
      {Tuple{nodes(int_node(1), IR())}, "Tuple([Int(1), None])"},
      {Set{nodes(int_node(1))}, "Set([Int(1)])"},
      {std::move(dict), "Dict([(String(\"k\"), Int(-1))])"},
      {PatternLiteral{int_node(3)}, "PatternLiteral(Int(3))"},
      {PatternOr{nodes(PatternWildcard{}, int_node(1))}, "PatternOr([PatternWildcard, Int(1)])"},
      {PatternTuple{}, "PatternTuple([])"},
      {PatternEnum{"Color", "Red"}, "PatternEnum { enum_name: \"Color\", variant_name: \"Red\" }"},
      {Slice{IR(), int_node(2), IR()}, "Slice { start: None, stop: Int(2), step: None }"},
      {std::move(bare),
       "Broadcast { target: None, operator: String(\"+\"), operand: None, broadcast_type: Binary }"},
      {std::move(full),
       "Broadcast { target: Some(Ref(\"xs\", -1, -1)), operator: String(\"*\"), operand: Some(Int(2)), "
       "broadcast_type: NDMap }"},
      {int_node(INT64_MIN), "Int(-9223372036854775808)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ir_debug_string(c.node), c.text);
}

// The rows sit on both sides of each switch to exponent form: 9999999999999998.0 is written out
// but 1e16 is not, and 0.0001 is written out but 1e-5 is not. Whole numbers written out keep ".0",
// so 100.0 cannot be mistaken for an Int.
TEST(IrDisplay, FloatText) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1e16, "Float(1e16)"},        {100.0, "Float(100.0)"},      {0.0001, "Float(0.0001)"},
      {1e-5, "Float(1e-5)"},        {1.5e-7, "Float(1.5e-7)"},    {0.0, "Float(0.0)"},
      {-0.0, "Float(-0.0)"},        {-3.25, "Float(-3.25)"},      {0.5, "Float(0.5)"},
      {9999999999999998.0, "Float(9999999999999998.0)"},          {12.34, "Float(12.34)"},
      {2.5e100, "Float(2.5e100)"},  {5e-324, "Float(5e-324)"},    {0.1 + 0.2, "Float(0.30000000000000004)"},
      {std::numeric_limits<double>::quiet_NaN(), "Float(NaN)"},
      {std::numeric_limits<double>::infinity(), "Float(inf)"},
      {-std::numeric_limits<double>::infinity(), "Float(-inf)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ir_debug_string(Float{c.value}), c.text) << c.text;
}

TEST(IrDisplay, TextEscapes) {
  std::string s = "q\"b\\t\tr\rn\nz";
  // Pushed on its own because building a std::string from a literal stops at the first NUL.
  s.push_back('\0');
  s += "\x01\x7f é😀\u200b\u00a0";
  std::string out;
  append_debug_text(out, s);
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tr\\rn\\nz\\0\\u{1}\\u{7f} é😀\\u{200b}\\u{a0}\"");
  out.clear();
  append_debug_text_list(out, {"a", "", "b\""});
  EXPECT_EQ(out, "[\"a\", \"\", \"b\\\"\"]");
}

}  // namespace
}  // namespace brisel::ir
