// The compact binary encoding shared by every binary record of the system
// (the binary IR, frozen values, worker messages, the trace cache).
//
// Primitives:
//   varint      unsigned integer in 7-bit groups, lowest group first; every
//               byte but the last has bit 128 set (1..10 bytes for 64 bits)
//   signed      zigzag-mapped ((n << 1) ^ (n >> 63)), then a varint:
//               0, -1, 1, -2, 2 -> 0, 1, 2, 3, 4
//   boolean     one byte, 0 or 1
//   f64         the 8 bytes of the IEEE double, least significant first
//   text        varint byte length, then the UTF-8 bytes
//   bytes       varint count, then the bytes
//   sequence    varint count, then each item (the caller writes the items)
//   variant     the variant's index as a varint
//   optional    one byte 0 (absent) or 1 followed by the item
//
// Encoder appends to a caller-owned byte vector and cannot fail (running out
// of memory ends the process).
//
// Decoder reads from a span it does not own. Every read either returns the
// decoded value and advances, or returns a DecodeError and leaves the
// position where the failing item began; it never reads past the end of the
// span. Lengths and counts are checked against the bytes that remain before
// anything is allocated, so a corrupt count cannot make the decoder reserve
// more memory than the input could describe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/result.h"

namespace brisel::encoding {

class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) : out_(out) {}

  void varint(std::uint64_t value);
  void signed_int(std::int64_t value);
  void boolean(bool value) { out_.push_back(value ? 1 : 0); }
  void byte(std::uint8_t value) { out_.push_back(value); }
  void f64(double value);
  void text(std::string_view value);
  void bytes(std::span<const std::uint8_t> value);
  // Count prefix of a sequence; the caller writes the items after it.
  void length(std::size_t count) { varint(count); }
  void variant_index(std::uint32_t index) { varint(index); }
  // 0 or 1; when 1 the caller writes the item after it.
  void optional_tag(bool present) { boolean(present); }

  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

enum class DecodeErrorKind : std::uint8_t {
  Truncated,       // the input ends inside an item
  OverlongVarint,  // more groups than the integer's width allows
  InvalidBool,     // a boolean or optional tag byte other than 0 and 1
  InvalidLength,   // a count or length larger than the remaining input
  InvalidUtf8,     // a text that is not UTF-8
  InvalidVariant,  // a variant index at or above the caller's limit
};

struct DecodeError {
  DecodeErrorKind kind;
  std::size_t offset;  // where the failing item began

  // "truncated input at byte 3" and the like.
  std::string message() const;
};

template <class T>
using DecodeResult = Result<T, DecodeError>;

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> input) : input_(input) {}

  DecodeResult<std::uint64_t> varint();
  // A varint that must fit 32 bits (1 to 5 bytes).
  DecodeResult<std::uint32_t> varint32();
  DecodeResult<std::int64_t> signed_int();
  DecodeResult<bool> boolean();
  DecodeResult<std::uint8_t> byte();
  DecodeResult<double> f64();
  DecodeResult<std::string> text();
  DecodeResult<std::vector<std::uint8_t>> bytes();
  // A sequence count. Every item of the sequences of our records takes at
  // least `min_item_bytes` bytes, so a count that the remaining input cannot
  // hold is refused here.
  DecodeResult<std::size_t> length(std::size_t min_item_bytes = 1);
  // A variant index below `limit`.
  DecodeResult<std::uint32_t> variant_index(std::uint32_t limit);
  DecodeResult<bool> optional_tag() { return boolean(); }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }
  bool at_end() const { return pos_ == input_.size(); }

 private:
  DecodeResult<std::uint64_t> varint_bits(unsigned max_bytes);
  Unexpected<DecodeError> fail(DecodeErrorKind kind, std::size_t offset) const {
    return unexpected(DecodeError{kind, offset});
  }

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

// Zigzag mapping used by signed_int.
constexpr std::uint64_t zigzag_encode(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t z) {
  return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
}

}  // namespace brisel::encoding
