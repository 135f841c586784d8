// The compact binary form of IR trees.
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/binary.h"
#include "brisel_core/tests/ir_test_support.h"

namespace brisel::ir {
namespace {

using testing::int_node;
using testing::op_node;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string encode(const IR& node) {
  std::vector<std::uint8_t> out;
  serialize_ir_binary(node, out);
  return hex(out);
}

TEST(IrBinary, Bytes) {
  Op kw{IROpCode::CheckReturn, {}, {}, true, 300, 1};
  kwargs_insert_full(kw.kwargs, "b", IR());
  kwargs_insert_full(kw.kwargs, "a", Bool{false});
  Broadcast bare;
  bare.operator_ = String{"+"};
  bare.broadcast_type = BroadcastType::NDRecursion;
  Broadcast full;
  full.target = IR();
  full.operator_ = IR();
  full.operand = PatternWildcard{};
  Dict dict;
  dict.entries.push_back(DictEntry{int_node(1), IR()});

  struct Case {
    IR node;
    const char* bytes;
  };
  Case cases[] = {
      {int_node(1), "00 02"},
      {int_node(-1), "00 01"},
      {int_node(300), "00 d8 04"},
      {int_node(INT64_MAX), "00 fe ff ff ff ff ff ff ff ff 01"},
      {int_node(INT64_MIN), "00 ff ff ff ff ff ff ff ff ff 01"},
      {Float{1.5}, "01 00 00 00 00 00 00 f8 3f"},
      {String{"\xc3\xa9"}, "02 02 c3 a9"},
      {Bytes{{0, 255}}, "03 02 00 ff"},
      {Bool{true}, "04 01"},
      {IR(), "05"},
      {Decimal{"1"}, "06 01 31"},
      {Imaginary{""}, "07 00"},
      {Ref{"x", -1, -1}, "0a 01 78 01 01"},
      {op_node(IROpCode::Add, nodes(int_node(1), int_node(2)), 0, 5), "08 00 02 00 02 00 04 00 00 00 05"},
      {std::move(kw), "08 4f 00 02 01 62 05 01 61 04 00 01 ac 02 01"},
      {Identifier{"i"}, "09 01 69"},
      {List{nodes(IR())}, "0b 01 05"},
      {Program{}, "0c 00"},
      {Tuple{nodes(Bool{false})}, "0d 01 04 00"},
      {std::move(dict), "0e 01 02 00 02 05"},
      {Set{}, "0f 00"},
      {Call{Ref{"f", 0, 1}, nodes(IR()), {}, 0, 3, true}, "10 0a 01 66 00 02 01 05 00 00 03 01"},
      {PatternLiteral{int_node(0)}, "11 00 00"},
      {PatternVar{"v"}, "12 01 76"},
      {PatternWildcard{}, "13"},
      {PatternOr{nodes(PatternWildcard{})}, "14 01 13"},
      {PatternTuple{}, "15 00"},
      {PatternStruct{"P", std::nullopt, {"a"}}, "16 01 50 00 01 01 61"},
      {PatternStruct{"P", "", {}}, "16 01 50 01 00 00"},
      {PatternEnum{"E", "V"}, "17 01 45 01 56"},
      {Slice{IR(), int_node(1), IR()}, "18 05 00 02 05"},
      {std::move(bare), "19 00 02 01 2b 00 05"},
      {std::move(full), "19 01 05 05 01 13 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.node), c.bytes);

  std::vector<std::uint8_t> seq;
  const Nodes two = nodes(int_node(1), IR());
  serialize_ir_binary_seq(two, seq);
  EXPECT_EQ(hex(seq), "02 00 02 05");
}

TEST(IrBinary, DeepTreeEncodesWithoutRecursion) {
  IR t = testing::deep_mixed_chain(200000);
  std::vector<std::uint8_t> out;
  serialize_ir_binary(t, out);
  EXPECT_GT(out.size(), 200000u);
  EXPECT_EQ(out.front(), static_cast<std::uint8_t>(Kind::Tuple));
}

}  // namespace
}  // namespace brisel::ir
