// The compact binary form of IR trees.
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/binary.h"
#include "brisel_core/tests/ir_test_support.h"

namespace brisel::ir {
namespace {

using testing::int_node;
using testing::op_node;

// Two lower-case digits per byte with single spaces between and none at the end, so results
// compare directly with the literals below.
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

// Each row is encoded on its own, encoded again under deep nesting, then decoded and re-encoded.
// The first byte of a row is the node's kind; counts and lengths come before what they measure.
TEST(IrBinary, Bytes) {
  Op kw{IROpCode::CheckReturn, {}, {}, true, 300, 1};
  // "b" goes in before "a" to show that keyword arguments are written in insertion order, not
  // sorted.
  kwargs_insert_full(kw.kwargs, "b", IR());
  kwargs_insert_full(kw.kwargs, "a", Bool{false});
  Broadcast bare;
  bare.operator_ = String{"+"};
  bare.broadcast_type = BroadcastType::NDRecursion;
  // A present nil differs from an absent field: the target here writes 01 05, while the unset one
  // in `bare` writes a lone 00.
  Broadcast full;
  full.target = IR();
  full.operator_ = IR();
  full.operand = PatternWildcard{};
  Dict dict;
  // A pair is written with its own count of two, so this dict is 0e, one entry, 02, then the key
  // and the value.
  dict.entries.push_back(DictEntry{int_node(1), IR()});

  struct Case {
    IR node;
    const char* bytes;
  };
  // Integers are zigzag varints: 300 becomes 600, which is 4 * 128 + 88 and so d8 04. The offsets
  // of -1 in the Ref row become 01 for the same reason.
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
  // Deep under nested lists (past the depth where the writer hands a
  // subtree to the iterative walk) every node writes the same bytes.
  constexpr int kDeep = 450;
  std::string deep_prefix;
  // One list of one item adds its kind and its count. The trailing space lets the row's own bytes
  // follow directly.
  for (int i = 0; i < kDeep; ++i) deep_prefix += "0b 01 ";
  for (Case& c : cases) {
    EXPECT_EQ(encode(c.node), c.bytes);
    // Wrapping moves the tree into each new list, so it works on a clone and leaves c.node for the
    // read-back.
    IR deep = ir_clone(c.node);
    for (int i = 0; i < kDeep; ++i) deep = List{nodes(std::move(deep))};
    EXPECT_EQ(encode(deep), deep_prefix + c.bytes);
    // Read back, the node writes the same bytes again.
    std::vector<std::uint8_t> raw;
    serialize_ir_binary(c.node, raw);
    encoding::Decoder d(raw);
    auto back = deserialize_ir_binary(d);
    ASSERT_TRUE(back) << c.bytes << ": " << back.error().message();
    // Catches a reader that stops short of the node's last byte.
    EXPECT_TRUE(d.at_end()) << c.bytes;
    EXPECT_EQ(encode(*back), c.bytes);
  }

  std::vector<std::uint8_t> seq;
  const Nodes two = nodes(int_node(1), IR());
  serialize_ir_binary_seq(two, seq);
  // A sequence has no kind byte: the count 02 comes first, then Int 1 as 00 02 and nil as 05.
  EXPECT_EQ(hex(seq), "02 00 02 05");
  encoding::Decoder d(seq);
  auto back = deserialize_ir_binary_seq(d);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(encode((*back)[0]), "00 02");
}

// Inverse of hex(): steps three characters at a time, two digits and a space, so the text must
// keep exactly that spacing.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 3) out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

TEST(IrBinary, ReadingRefusesWhatNoNodeWrites) {
  struct Case {
    const char* bytes;
    encoding::DecodeErrorKind kind;
    // Where the offending item starts, which can lie well inside the node being read.
    std::size_t offset;
  };
  using K = encoding::DecodeErrorKind;
  // In the Call row, the kind takes one byte, the Ref five, the two empty counts one each and the
  // offsets 0 and 3 one each. That is ten bytes, so the missing flag is reported at offset 10.
  const Case cases[] = {
      {"1a", K::InvalidVariant, 0},                          // no kind 26
      {"08 50 00 00 00 00 00", K::InvalidVariant, 1},        // no opcode 81
      {"19 00 02 01 2b 00 06", K::InvalidVariant, 6},        // no broadcast kind 6
      {"0e 01 03 00 02 05 05", K::InvalidLength, 2},         // a dict pair of three
      {"0b 02 05", K::InvalidLength, 1},                     // two items, one byte left
      {"00", K::Truncated, 1},                               // Int without its value
      {"10 0a 01 66 00 02 00 00 00 03", K::Truncated, 10},   // Call without its tail flag
  };
  for (const Case& c : cases) {
    const auto raw = unhex(c.bytes);
    encoding::Decoder d(raw);
    auto r = deserialize_ir_binary(d);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().kind, c.kind) << c.bytes;
    EXPECT_EQ(r.error().offset, c.offset) << c.bytes;
  }
}

TEST(IrBinary, ReadingBoundsTheDepth) {
  // kMaxBinaryIrDepth nested one-item lists, then the item: one level too deep.
  std::vector<std::uint8_t> raw;
  for (std::size_t i = 0; i < kMaxBinaryIrDepth; ++i) {
    raw.push_back(0x0b);
    raw.push_back(0x01);
  }
  raw.push_back(0x05);
  encoding::Decoder deep(raw);
  EXPECT_FALSE(deserialize_ir_binary(deep));
  // Dropping two bytes removes the outermost list, its kind and its count, and leaves exactly the
  // deepest tree the reader accepts.
  encoding::Decoder fits(std::span<const std::uint8_t>(raw).subspan(2));
  EXPECT_TRUE(deserialize_ir_binary(fits));
}

TEST(IrBinary, DeepTreeEncodesWithoutRecursion) {
  IR t = testing::deep_mixed_chain(200000);
  std::vector<std::uint8_t> out;
  serialize_ir_binary(t, out);
  // A node writes at least its kind byte, so output longer than the chain is deep shows the walk
  // did not stop early.
  EXPECT_GT(out.size(), 200000u);
  // The enum value itself is the leading byte, so reordering Kind would change the format.
  EXPECT_EQ(out.front(), static_cast<std::uint8_t>(Kind::Tuple));
}

}  // namespace
}  // namespace brisel::ir
