// The byte form of frozen values: exact bytes of each variant, the
// decoder's messages, its limits and the debug text.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "brisel_kiln/src/freeze/frozen_value.h"

namespace brisel::kiln::freeze {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const FrozenValue& v) {
  Bytes out;
  encode_frozen(v, out);
  return out;
}

FrozenValue list_of(std::vector<FrozenValue> items) {
  FrozenValue v;
  v.v.emplace<FrozenList>().items = std::move(items);
  return v;
}

FrozenValue dict_of(std::vector<std::pair<FrozenValue, FrozenValue>> pairs) {
  FrozenValue v;
  v.v.emplace<FrozenDict>().pairs = std::move(pairs);
  return v;
}

FrozenValue struct_p(std::int64_t x) {
  FrozenValue v;
  auto& s = v.v.emplace<FrozenStruct>();
  s.type_name = "P";
  s.fields.emplace_back("x", FrozenValue::integer(x));
  return v;
}

// A successful decode is turned into text as well, so a check that expected an error shows the
// value it got instead.
std::string decode_error(const Bytes& bytes) {
  auto r = decode_frozen(bytes);
  return r ? "decoded " + debug_text(*r) : r.error().message;
}

TEST(FrozenValue, EachVariantHasItsExactBytesAndComesBack) {
  FrozenValue bytes;
  bytes.v.emplace<FrozenBytes>().data = {0x00, 0xFF};
  FrozenValue set;
  set.v.emplace<FrozenSet>().items = {FrozenValue::integer(1), FrozenValue::integer(1)};
  struct Case {
    FrozenValue value;
    Bytes bytes;
  };
  // The first byte is the variant index. Integers follow in zigzag form, (n << 1) ^ (n >> 63), as
  // varints with seven bits per byte, low bits first: 1 becomes 2, -1 becomes 1, and 64 becomes
  // 128, written 80 01. The smallest int64 maps to 64 one bits, hence nine FF bytes and a 01.
  // Doubles are eight little-endian bytes. Strings and containers start with a count.
  const std::vector<Case> cases = {
      {FrozenValue::integer(0), {0x00, 0x00}},
      {FrozenValue::integer(1), {0x00, 0x02}},
      {FrozenValue::integer(-1), {0x00, 0x01}},
      {FrozenValue::integer(64), {0x00, 0x80, 0x01}},
      {FrozenValue::integer(std::numeric_limits<std::int64_t>::min()),
       {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {FrozenValue::real(1.0), {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {FrozenValue::string(""), {0x02, 0x00}},
      {FrozenValue::boolean(true), {0x03, 0x01}},
      {FrozenValue::none(), {0x04}},
      {list_of({}), {0x05, 0x00}},
      {dict_of({{FrozenValue::string("a"), FrozenValue::integer(1)}}), {0x07, 0x01, 0x02, 0x01, 0x61, 0x00, 0x02}},
      {set, {0x08, 0x02, 0x00, 0x02, 0x00, 0x02}},  // not deduplicated
      {bytes, {0x09, 0x02, 0x00, 0xFF}},
      {struct_p(1), {0x0A, 0x01, 0x50, 0x01, 0x01, 0x78, 0x00, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.value));
    EXPECT_EQ(encode(c.value), c.bytes);
    auto back = decode_frozen(c.bytes);
    ASSERT_TRUE(back) << back.error().message;
    // Encoding the decoded value again compares the contents without needing an equality operator
    // on FrozenValue.
    EXPECT_EQ(encode(*back), c.bytes);
  }
}

TEST(FrozenValue, FloatsKeepTheirBits) {
  const double nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
  // Ordinary comparison would not do: NaN differs from itself and -0.0 equals 0.0, so the bit
  // patterns are compared.
  for (double d : {nan, -0.0}) {
    auto back = decode_frozen(encode(FrozenValue::real(d)));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(back->v)), std::bit_cast<std::uint64_t>(d));
  }
}

TEST(FrozenValue, DecodingFailsWithTheFormatsMessages) {
  const std::string end = "Hit the end of buffer, expected more data";
  const std::string varint = "Found a varint that didn't terminate. Is the usize too big for this platform?";
  EXPECT_EQ(decode_error({0x03, 0x02}), "Found a bool that wasn't 0 or 1");
  // The string claims five bytes but only one follows.
  EXPECT_EQ(decode_error({0x02, 0x05, 0x61}), end);
  EXPECT_EQ(decode_error({}), end);
  EXPECT_EQ(decode_error({0x01, 0x00, 0x00}), end);
  EXPECT_EQ(decode_error({0x02, 0x01, 0xFF}), "Tried to parse invalid utf-8");
  EXPECT_EQ(decode_error({0x0B}), "Failed to decode: the variant index names no frozen value");
  // A length whose tenth byte is 02; a variant index whose fifth byte is 10.
  EXPECT_EQ(decode_error({0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), varint);
  // At seven bits per byte, the 10 in the fifth byte sets bit 32, beyond a 32-bit index. In the
  // same way the 02 in the tenth byte above sets bit 64, beyond a 64-bit length.
  EXPECT_EQ(decode_error({0x80, 0x80, 0x80, 0x80, 0x10}), varint);
  // A count larger than the input: the first element's own failure, not an
  // allocation of the count.
  EXPECT_EQ(decode_error({0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x03, 0x07}), "Found a bool that wasn't 0 or 1");
  // The count is 2**32 - 1. One None is read, then the second element finds no bytes.
  EXPECT_EQ(decode_error({0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x04}), end);
}

TEST(FrozenValue, DecodingReadsOneValueAndKeepsRepeatedKeys) {
  std::size_t used = 0;
  auto none = decode_frozen(Bytes{0x04, 0xFF, 0xFF}, &used);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind(), FrozenKind::None);
  // Only the 04 is consumed. The two trailing bytes are no error, and `used` tells the caller
  // where the value ended.
  EXPECT_EQ(used, 1u);
  // Two pairs with the same key "a" (02 01 61) and the zigzag values 02 and 04, which stand for 1
  // and 2.
  auto dict = decode_frozen(Bytes{0x07, 0x02, 0x02, 0x01, 0x61, 0x00, 0x02, 0x02, 0x01, 0x61, 0x00, 0x04});
  ASSERT_TRUE(dict);
  EXPECT_EQ(debug_text(*dict), "Dict([(String(\"a\"), Int(1)), (String(\"a\"), Int(2))])");
}

TEST(FrozenValue, NestingFromOutsideIsLimited) {
  // Each level is a list of one item, so nested(2) is 05 01 05 01 04, two lists around a None.
  auto nested = [](std::size_t depth) {
    Bytes b;
    for (std::size_t i = 0; i < depth; ++i) b.insert(b.end(), {0x05, 0x01});
    b.push_back(0x04);
    return b;
  };
  EXPECT_TRUE(decode_frozen(nested(kMaxFrozenDepth)));
  EXPECT_EQ(decode_error(nested(kMaxFrozenDepth + 1)), "Nesting deeper than 1000 levels");
  // Two million bytes of nesting must stop at the limit instead of recursing until the stack runs
  // out.
  EXPECT_EQ(decode_error(nested(1'000'000)), "Nesting deeper than 1000 levels");
}

TEST(FrozenValue, DebugText) {
  FrozenValue bytes;
  bytes.v.emplace<FrozenBytes>().data = {0, 255};
  FrozenValue tuple;
  tuple.v.emplace<FrozenTuple>().items = {FrozenValue::real(1.0), FrozenValue::real(1.5), FrozenValue::boolean(false)};
  EXPECT_EQ(debug_text(list_of({FrozenValue::integer(5), FrozenValue::none(), FrozenValue::string("q\"\\\n\x01")})),
            "List([Int(5), None, String(\"q\\\"\\\\\\n\\u{1}\")])");
  EXPECT_EQ(debug_text(tuple), "Tuple([Float(1.0), Float(1.5), Bool(false)])");
  EXPECT_EQ(debug_text(bytes), "Bytes([0, 255])");
  EXPECT_EQ(debug_text(struct_p(1)), "Struct { type_name: \"P\", fields: [(\"x\", Int(1))] }");
}

}  // namespace
}  // namespace brisel::kiln::freeze
