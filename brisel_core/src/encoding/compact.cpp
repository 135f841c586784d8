/*
 * Packs integers, doubles, texts and byte runs into a flat byte stream and unpacks them with
 * bounds checks. Variable-length items are built on the varint: writers put a length before the
 * data, and readers check that length before they touch the data. A read that fails after its
 * length was consumed must set pos_ back itself, which is why several readers keep the start.
 */
#include "brisel_core/src/encoding/compact.h"

#include <bit>
#include <cstring>

#include "brisel_core/src/common/text.h"

namespace brisel::encoding {

void Encoder::varint(std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low seven bits and the set top bit that announces another byte: 300
    // becomes 0xAC, then 0x02.
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void Encoder::signed_int(std::int64_t value) { varint(zigzag_encode(value)); }

void Encoder::f64(double value) {
  // Working on the bit pattern keeps values such as -0.0 exact, and the shifts make the byte order
  // independent of the host.
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

void Encoder::text(std::string_view value) {
  varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void Encoder::bytes(std::span<const std::uint8_t> value) {
  varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

std::string DecodeError::message() const {
  const char* what = "";
  switch (kind) {
    case DecodeErrorKind::Truncated: what = "truncated input"; break;
    case DecodeErrorKind::OverlongVarint: what = "over-long integer"; break;
    case DecodeErrorKind::InvalidBool: what = "invalid boolean"; break;
    case DecodeErrorKind::InvalidLength: what = "length exceeds the input"; break;
    case DecodeErrorKind::InvalidUtf8: what = "invalid UTF-8 text"; break;
    case DecodeErrorKind::InvalidVariant: what = "invalid variant index"; break;
  }
  return std::string(what) + " at byte " + std::to_string(offset);
}

// pos_ moves only when the final byte has been accepted, so no failure here needs a rollback.
// max_bytes must be 10 or 5, for 64 or 32 bits.
DecodeResult<std::uint64_t> Decoder::varint_bits(unsigned max_bytes) {
  const std::size_t start = pos_;
  std::uint64_t value = 0;
  // Bits that the last permitted group may still carry: 64 bits take ten
  // groups, of which the tenth holds one bit; 32 bits take five, the fifth
  // holding four.
  const unsigned width = max_bytes == 10 ? 64 : 32;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (start + i >= input_.size()) return fail(DecodeErrorKind::Truncated, start);
    const std::uint8_t b = input_[start + i];
    const unsigned shift = 7 * i;
    const std::uint64_t group = b & 0x7F;
    if (i == max_bytes - 1) {
      // The final group must fit the bits that are left and end the number.
      const unsigned left = width - shift;
      // With five groups the last has shift 28 and 4 bits left, so a final byte 0x0F passes while
      // 0x10 is refused because its bit would be bit 32.
      if ((b & 0x80) != 0 || (group >> left) != 0) {
        return fail(DecodeErrorKind::OverlongVarint, start);
      }
    }
    value |= group << shift;
    if ((b & 0x80) == 0) {
      pos_ = start + i + 1;
      return value;
    }
  }
  return fail(DecodeErrorKind::OverlongVarint, start);  // not reached
}

DecodeResult<std::uint64_t> Decoder::varint() { return varint_bits(10); }

DecodeResult<std::uint32_t> Decoder::varint32() {
  BRISEL_TRY(v, varint_bits(5));
  return static_cast<std::uint32_t>(v);
}

DecodeResult<std::int64_t> Decoder::signed_int() {
  BRISEL_TRY(v, varint());
  return zigzag_decode(v);
}

DecodeResult<bool> Decoder::boolean() {
  if (at_end()) return fail(DecodeErrorKind::Truncated, pos_);
  const std::uint8_t b = input_[pos_];
  if (b > 1) return fail(DecodeErrorKind::InvalidBool, pos_);
  ++pos_;
  return b == 1;
}

DecodeResult<std::uint8_t> Decoder::byte() {
  if (at_end()) return fail(DecodeErrorKind::Truncated, pos_);
  return input_[pos_++];
}

DecodeResult<double> Decoder::f64() {
  if (remaining() < 8) return fail(DecodeErrorKind::Truncated, pos_);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    bits |= static_cast<std::uint64_t>(input_[pos_ + i]) << (8 * i);
  }
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

DecodeResult<std::string> Decoder::text() {
  const std::size_t start = pos_;
  BRISEL_TRY(n, varint());
  // The comparison is made in 64 bits, before the narrowing cast and the allocation. The length
  // prefix has already been consumed, so pos_ must go back to it.
  if (n > remaining()) {
    pos_ = start;
    return fail(DecodeErrorKind::InvalidLength, start);
  }
  std::string out(reinterpret_cast<const char*>(input_.data() + pos_), static_cast<std::size_t>(n));
  if (!is_valid_utf8(out)) {
    pos_ = start;
    return fail(DecodeErrorKind::InvalidUtf8, start);
  }
  pos_ += out.size();
  return out;
}

DecodeResult<std::vector<std::uint8_t>> Decoder::bytes() {
  const std::size_t start = pos_;
  BRISEL_TRY(n, varint());
  if (n > remaining()) {
    pos_ = start;
    return fail(DecodeErrorKind::InvalidLength, start);
  }
  const std::size_t count = static_cast<std::size_t>(n);
  std::vector<std::uint8_t> out(input_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                input_.begin() + static_cast<std::ptrdiff_t>(pos_ + count));
  pos_ += count;
  return out;
}

DecodeResult<std::size_t> Decoder::length(std::size_t min_item_bytes) {
  const std::size_t start = pos_;
  BRISEL_TRY(n, varint());
  // Dividing the remaining bytes avoids the overflow that multiplying the count could cause: 7
  // bytes left with a minimum of 3 admit at most 2 items. A minimum of 0 turns the check off, and
  // the test for it also prevents a division by zero.
  if (min_item_bytes != 0 && n > remaining() / min_item_bytes) {
    pos_ = start;
    return fail(DecodeErrorKind::InvalidLength, start);
  }
  return static_cast<std::size_t>(n);
}

DecodeResult<std::uint32_t> Decoder::variant_index(std::uint32_t limit) {
  const std::size_t start = pos_;
  BRISEL_TRY(v, varint32());
  if (v >= limit) {
    pos_ = start;
    return fail(DecodeErrorKind::InvalidVariant, start);
  }
  return v;
}

}  // namespace brisel::encoding
