// The NaN-boxed 64-bit value word and its encoding.
//
// Why this lives in brisel_core: the VM's value word (`Value`) and the
// standalone value word (`PureValue`, brisel_vm) share one boxing, and the
// arithmetic on values (brisel_core/src/arith) computes on the word without
// any Python. So the pure parts sit here: the encoding, the tags, boxing and
// unboxing, `box_double()` with its NaN rule, and the counted big-integer and
// complex blocks (value/boxes.h). Everything that needs Python (the object
// table behind PyObj handles, conversion to and from Python objects, clone and
// release of PyObj words, truth values through Python) lives in
// brisel_kiln/src/vm/.
//
// A word is a double unless every bit of kBoxMask is set. A boxed word keeps
// its tag in bits 47..50 and its payload in bits 0..46; every tag test masks
// with kTagMask, so bit 63 never matters.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace brisel::value {

inline constexpr std::uint64_t kBoxMask = 0x7FF8000000000000ull;
inline constexpr std::uint64_t kTagMask = 0x7FFF800000000000ull;
inline constexpr std::uint64_t kPayloadMask = 0x00007FFFFFFFFFFFull;
// Heap payloads are 8-byte aligned addresses below 2^47.
inline constexpr std::uint64_t kPointerMask = 0x00007FFFFFFFFFF8ull;
inline constexpr int kTagShift = 47;

// The one NaN of the value world. It is a float word (bit 51 is clear), so it
// can never be mistaken for a boxed Int 0 the way 0x7FF8000000000000 would.
inline constexpr std::uint64_t kCanonicalNan = 0x7FF0000000000001ull;
// "No value": a failed guard, a memo miss. Never a language value.
inline constexpr std::uint64_t kNoValue = 0xFFFFFFFFFFFFFFFFull;
// Tag 7 with an all-ones payload: no function index ever reaches it.
inline constexpr std::uint64_t kCanaryWord = 0x7FFBFFFFFFFFFFFFull;

// Tags of the VM word. The standalone word (brisel_vm) agrees on 0..3 and 6.
enum class Tag : std::uint8_t {
  Int = 0,
  Bool = 1,
  Nil = 2,
  Symbol = 3,
  PyObj = 4,
  Struct = 5,
  BigInt = 6,
  VmFunc = 7,
  Complex = 8,
};

constexpr std::uint64_t tag_base(unsigned tag) {
  return kBoxMask | (static_cast<std::uint64_t>(tag) << kTagShift);
}
constexpr std::uint64_t tag_base(Tag tag) { return tag_base(static_cast<unsigned>(tag)); }

inline constexpr std::uint64_t kNilWord = tag_base(Tag::Nil);
inline constexpr std::uint64_t kFalseWord = tag_base(Tag::Bool);
inline constexpr std::uint64_t kTrueWord = tag_base(Tag::Bool) | 1;

constexpr bool word_is_float(std::uint64_t w) { return (w & kBoxMask) != kBoxMask; }
// Bits 47..62 (the boxing bits and the tag) as one 16-bit number: no
// 64-bit mask to make for the test.
constexpr bool word_has_tag(std::uint64_t w, unsigned tag) {
  return static_cast<std::uint16_t>(w >> kTagShift) == static_cast<std::uint16_t>(tag_base(tag) >> kTagShift);
}
constexpr bool word_has_tag(std::uint64_t w, Tag tag) {
  return word_has_tag(w, static_cast<unsigned>(tag));
}
// Tag of a boxed word (meaningless for floats).
constexpr unsigned word_tag(std::uint64_t w) { return static_cast<unsigned>((w >> kTagShift) & 0xF); }
constexpr std::uint64_t word_payload(std::uint64_t w) { return w & kPayloadMask; }

// -2^46 <= n <= 2^46 - 1
constexpr bool fits_int47(std::int64_t n) {
  return ((static_cast<std::uint64_t>(n) + 0x400000000000ull) >> 47) == 0;
}
// Precondition: fits_int47(n).
constexpr std::uint64_t box_int47(std::int64_t n) {
  return tag_base(Tag::Int) | (static_cast<std::uint64_t>(n) & kPayloadMask);
}
// Sign-extends the 47-bit payload (bit 46 is its sign).
constexpr std::int64_t unbox_int47(std::uint64_t w) {
  return static_cast<std::int64_t>(w << (64 - kTagShift)) >> (64 - kTagShift);
}

// Arithmetic on two Int words without unboxing: shifted left by 17, a
// word's payload fills the top 47 bits of a signed 64-bit number (its sign
// in bit 63), so that the machine's overflow flag tells when a sum,
// difference or product leaves 47 bits, and a logical shift back is the
// result's payload. Each answers false (and leaves *out) on overflow.
constexpr int kIntWordShift = 64 - kTagShift;
constexpr std::int64_t int_word_shifted(std::uint64_t w) { return static_cast<std::int64_t>(w << kIntWordShift); }
constexpr std::uint64_t int_word_from_shifted(std::int64_t r) {
  return (static_cast<std::uint64_t>(r) >> kIntWordShift) | tag_base(Tag::Int);
}
inline bool add_int_words(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  std::int64_t r;
  if (__builtin_add_overflow(int_word_shifted(a), int_word_shifted(b), &r)) return false;
  *out = int_word_from_shifted(r);
  return true;
}
inline bool sub_int_words(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  std::int64_t r;
  if (__builtin_sub_overflow(int_word_shifted(a), int_word_shifted(b), &r)) return false;
  *out = int_word_from_shifted(r);
  return true;
}
inline bool mul_int_words(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  std::int64_t r;
  if (__builtin_mul_overflow(int_word_shifted(a), unbox_int47(b), &r)) return false;
  *out = int_word_from_shifted(r);
  return true;
}

// A NaN that would read as a boxed word becomes kCanonicalNan.
constexpr std::uint64_t canonical_float_bits(std::uint64_t bits) {
  return (bits & kBoxMask) == kBoxMask ? kCanonicalNan : bits;
}

// canonical_float_bits out of line: the NaN case of box_double, which the
// interpreter loop's float paths then test with one branch and no register.
[[gnu::cold, gnu::noinline]] inline std::uint64_t canonical_nan_bits(std::uint64_t bits) {
  return canonical_float_bits(bits);
}

// The only way to make a float word: every NaN whose bits cover the boxing
// mask (x86 arithmetic, float('nan')) becomes the canonical NaN. Only a NaN
// can cover it, so every other double is told apart by one self-comparison
// (the float operators' fast paths make a word this way per result).
constexpr std::uint64_t box_double(double d) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  if (std::is_constant_evaluated()) return canonical_float_bits(bits);
  return __builtin_expect(d == d, 1) ? bits : canonical_nan_bits(bits);
}
constexpr double unbox_double(std::uint64_t w) { return std::bit_cast<double>(w); }

// Heap payloads: the address of a block's third word.
inline std::uint64_t box_pointer(Tag tag, const void* data) {
  return tag_base(tag) | (reinterpret_cast<std::uintptr_t>(data) & kPointerMask);
}
inline void* unbox_pointer(std::uint64_t w) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(w & kPayloadMask));
}

}  // namespace brisel::value
