// The shared compact binary encoder and decoder.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/encoding/compact.h"

namespace brisel::encoding {
namespace {

// The encoder appends to a vector the caller owns, so a temporary one is enough and the bytes stay
// in `out` after it is gone.
std::vector<std::uint8_t> varint_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  Encoder(out).varint(v);
  return out;
}

TEST(EncodingCompact, VarintAndZigzagBytes) {
  EXPECT_EQ(varint_bytes(0), (std::vector<std::uint8_t>{0x00}));
  EXPECT_EQ(varint_bytes(127), (std::vector<std::uint8_t>{0x7f}));
  EXPECT_EQ(varint_bytes(128), (std::vector<std::uint8_t>{0x80, 0x01}));
  // Groups of seven bits go out lowest first, with the top bit set on each byte but the last. 300
  // is 2 * 128 + 44, so 0x2c becomes 0xac and 0x02 follows.
  EXPECT_EQ(varint_bytes(300), (std::vector<std::uint8_t>{0xac, 0x02}));
  // Seven bits per byte means 64 bits need ten bytes and 32 bits need five.
  EXPECT_EQ(varint_bytes(UINT64_MAX).size(), 10u);
  EXPECT_EQ(varint_bytes(UINT32_MAX).size(), 5u);
  const std::int64_t ns[] = {0, -1, 1, -2, 2};
  // The index is the expected code: 0, -1, 1, -2, 2 become 0 to 4, so small numbers of either sign
  // stay short as varints.
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(zigzag_encode(ns[i]), i);
  // INT64_MIN has no positive counterpart, so a mapping that negated its input would overflow
  // here.
  EXPECT_EQ(zigzag_decode(zigzag_encode(INT64_MIN)), INT64_MIN);
  EXPECT_EQ(zigzag_decode(zigzag_encode(INT64_MAX)), INT64_MAX);
}

// One record using every primitive, decoded back field by field.
struct Record {
  std::vector<std::uint8_t> bytes;
  std::size_t boundaries = 0;
};

// The bytes carry no field names or type tags, so read_record must ask for the same items in the
// same order. Change the two together.
Record write_record() {
  Record r;
  Encoder e(r.bytes);
  e.varint(0);
  e.varint(UINT64_MAX);
  e.signed_int(INT64_MIN);
  e.signed_int(-300);
  e.boolean(true);
  e.byte(0xfe);
  e.f64(-0.0);
  e.f64(std::bit_cast<double>(std::uint64_t{0x7ff0000000000001ULL}));  // a signalling NaN pattern
  e.text("");
  // The accented letter takes two bytes, so these five characters are six bytes of UTF-8.
  e.text("h\xc3\xa9llo");
  const std::uint8_t raw[] = {0, 0xff, 0x80};
  e.bytes(raw);
  e.length(3);
  e.variant_index(25);
  e.optional_tag(false);
  e.optional_tag(true);
  e.varint(UINT32_MAX);
  return r;
}

// Stops at the first wrong item and names it with the decoder's position. Each check tests for an
// error before it looks at the value, so a failed read is never dereferenced.
testing::AssertionResult read_record(Decoder& d) {
  auto fail = [&](const char* what) { return testing::AssertionFailure() << what << " at " << d.position(); };
  auto u = d.varint();
  if (!u || *u != 0) return fail("varint 0");
  u = d.varint();
  if (!u || *u != UINT64_MAX) return fail("varint max");
  auto s = d.signed_int();
  if (!s || *s != INT64_MIN) return fail("signed min");
  s = d.signed_int();
  if (!s || *s != -300) return fail("signed -300");
  auto b = d.boolean();
  if (!b || !*b) return fail("bool");
  auto by = d.byte();
  if (!by || *by != 0xfe) return fail("byte");
  auto f = d.f64();
  // -0.0 compares equal to 0.0, so only the sign bit shows that it survived.
  if (!f || *f != 0.0 || !std::signbit(*f)) return fail("-0.0");
  f = d.f64();
  // A NaN is unequal even to itself, hence the comparison of bit patterns.
  if (!f || std::bit_cast<std::uint64_t>(*f) != 0x7ff0000000000001ULL) return fail("nan bits");
  auto t = d.text();
  if (!t || !t->empty()) return fail("empty text");
  t = d.text();
  if (!t || *t != "h\xc3\xa9llo") return fail("text");
  auto bs = d.bytes();
  if (!bs || *bs != std::vector<std::uint8_t>{0, 0xff, 0x80}) return fail("bytes");
  // The count stands alone in this record: the bytes after it belong to the variant index, not to
  // three items.
  auto n = d.length(0);
  if (!n || *n != 3) return fail("length");
  // The argument is the number of variants, not the highest index: with 26, index 25 is the last
  // one accepted.
  auto vi = d.variant_index(26);
  if (!vi || *vi != 25) return fail("variant");
  auto o = d.optional_tag();
  if (!o || *o) return fail("absent");
  o = d.optional_tag();
  if (!o || !*o) return fail("present");
  // Written with the plain varint call; the 32-bit reader takes the same bytes and only narrows
  // the range.
  auto u32 = d.varint32();
  if (!u32 || *u32 != UINT32_MAX) return fail("varint32");
  if (!d.at_end()) return fail("not at end");
  return testing::AssertionSuccess();
}

TEST(EncodingCompact, DecoderReadsBackEveryPrimitive) {
  Record r = write_record();
  Decoder d(r.bytes);
  EXPECT_TRUE(read_record(d));
}

// Every strict prefix of the record fails somewhere with an error (never a
// crash or a read past the end; ASan watches the heap copy).
TEST(EncodingCompact, EveryTruncationIsAnError) {
  const Record r = write_record();
  for (std::size_t len = 0; len < r.bytes.size(); ++len) {
    std::vector<std::uint8_t> prefix(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(len));
    Decoder d(prefix);
    EXPECT_FALSE(read_record(d)) << "prefix " << len;
    // A failed read must also leave the position inside the prefix.
    EXPECT_LE(d.position(), len);
  }
}

TEST(EncodingCompact, RejectsMalformedInput) {
  using K = DecodeErrorKind;
  // Runs one read on the bytes and returns the kind of its error. If the read succeeds by mistake,
  // the Truncated returned is only a filler: EXPECT_FALSE has already failed the test.
  auto first_error = [](std::vector<std::uint8_t> bytes, auto read) {
    Decoder d(bytes);
    auto r = read(d);
    EXPECT_FALSE(r);
    EXPECT_EQ(d.position(), 0u);  // the failing item is not consumed
    return r ? K::Truncated : r.error().kind;
  };
  auto varint = [](Decoder& d) { return d.varint(); };
  // Eleven groups, or a tenth group with more than the last bit.
  EXPECT_EQ(first_error({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00}, varint),
            K::OverlongVarint);
  // Nine groups carry 63 bits, so the tenth byte may add only bit 63, as 0x01. Here 0x02 would be
  // bit 64.
  EXPECT_EQ(first_error({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, varint),
            K::OverlongVarint);
  // Both bytes promise another group, so the input ends too early rather than being too long.
  EXPECT_EQ(first_error({0x80, 0x80}, varint), K::Truncated);
  // Four groups carry 28 bits and leave four for the fifth byte, at most 0x0f; 0x10 would set bit
  // 32.
  EXPECT_EQ(first_error({0xff, 0xff, 0xff, 0xff, 0x10}, [](Decoder& d) { return d.varint32(); }),
            K::OverlongVarint);
  EXPECT_EQ(first_error({0x02}, [](Decoder& d) { return d.boolean(); }), K::InvalidBool);
  // A length larger than what is left, here 5 with one byte remaining, is reported as a bad length
  // and not as truncation.
  EXPECT_EQ(first_error({0x05, 'a'}, [](Decoder& d) { return d.text(); }), K::InvalidLength);
  // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  EXPECT_EQ(first_error({0x02, 0xc3, 0x28}, [](Decoder& d) { return d.text(); }), K::InvalidUtf8);
  EXPECT_EQ(first_error({0x03, 1, 2}, [](Decoder& d) { return d.bytes(); }), K::InvalidLength);
  // A count that the remaining bytes cannot hold is refused before allocating.
  EXPECT_EQ(first_error({0xff, 0xff, 0xff, 0xff, 0x0f, 0x00}, [](Decoder& d) { return d.length(); }),
            K::InvalidLength);
  EXPECT_EQ(first_error({26}, [](Decoder& d) { return d.variant_index(26); }), K::InvalidVariant);
  EXPECT_EQ(first_error({1, 2, 3}, [](Decoder& d) { return d.f64(); }), K::Truncated);

  Decoder d(std::span<const std::uint8_t>{});
  auto e = d.byte();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "truncated input at byte 0");
}

TEST(EncodingCompact, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  // These two bytes would spell "/" (0x2f), which must be written as a single byte.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
}

}  // namespace
}  // namespace brisel::encoding
