// Counted heap blocks behind value words: the block header shared by every
// heap kind (VM and standalone words alike), and the two blocks of the VM
// word, `BigIntBox` (tag 6, a GMP integer) and `ComplexBox` (tag 8).
//
// A block is {strong count, weak count, payload...}; the word carries the
// payload's address. Counts are atomic: increments relaxed, the decrement
// that may destroy uses release order and an acquire fence before the
// contents are destroyed. The weak count belongs to the strong owners
// together and is dropped once the contents are gone.
//
// Integers past the Int range have one form, this GMP box, whatever their
// size: there is no second kind for 64-bit values, so that everything that
// reads a big integer (conversion, text, hashing, equality and order, the
// JIT's guards, freezing, patterns, keys) reads it as before. The speed of
// integers just past 47 bits comes from around the box instead:
// - the integer paths (arith::int_binary) read a box of one limb as a
//   machine word (mpz_to_i64, inline) and compute in 64 bits with 128-bit
//   results, GMP only past that, straight into the result's box;
// - a box comes from a per-thread list of spare boxes (sixteen at most,
//   each with at most four limbs kept), so that a loop whose numbers come
//   and go allocates nothing (take_bigint_box, drop_bigint);
// - an operand the stack holds alone gives its box to the result
//   (arith::int_binary_taking);
// - the hot loop takes `a * b % m` of Ints in one step, the product in 128
//   bits, so that the product is never boxed (arith::mul_mod_i64).
// Every result still follows the integer-result rule: Int when it fits 47
// bits, a box otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <gmp.h>

#include "brisel_core/src/value/value.h"

namespace brisel::value {

struct BlockCounts {
  std::atomic<std::uint64_t> strong;
  std::atomic<std::uint64_t> weak;
};
static_assert(sizeof(BlockCounts) == 16);

inline BlockCounts* block_counts(const void* payload) {
  return reinterpret_cast<BlockCounts*>(const_cast<char*>(static_cast<const char*>(payload)) - 16);
}

// One more strong reference; a count that reaches the sign bit traps.
inline void block_retain(const void* payload) {
  std::uint64_t prev = block_counts(payload)->strong.fetch_add(1, std::memory_order_relaxed);
  if (prev >> 63) __builtin_trap();
}

// One strong reference less. True when it was the last one: the caller then
// destroys the contents and calls block_finish.
inline bool block_release_strong(const void* payload) {
  if (block_counts(payload)->strong.fetch_sub(1, std::memory_order_release) != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// Drops the strong owners' weak count and frees the block when it was the last.
void block_finish(const void* payload);

// Allocates a block of `payload_size` bytes after the counts, both counts 1.
// Returns the payload address (8-byte aligned). Failure ends the process.
void* block_allocate(std::size_t payload_size);

struct BigIntBox {
  BlockCounts counts;
  __mpz_struct z;
};
static_assert(sizeof(BigIntBox) == 32 && offsetof(BigIntBox, z) == 16);

struct ComplexBox {
  BlockCounts counts;
  double re;
  double im;
};
static_assert(sizeof(ComplexBox) == 32 && offsetof(ComplexBox, re) == 16);

// --- big integers ----------------------------------------------------------

// Int when n fits 47 bits, else a new BigIntBox.
Value int_value_from_i64(std::int64_t n);
// Always a new BigIntBox holding n (live counter +1).
Value bigint_value_from_i64(std::int64_t n);
// Moves `z` into a new BigIntBox; `z` must not be cleared by the caller.
Value bigint_value_adopt(mpz_ptr z);
// The integer-result rule: Int when z fits 47 bits (z is cleared), else a
// BigInt that takes z over.
Value int_value_from_mpz(mpz_ptr z);

inline BigIntBox* bigint_box(Value v) {
  return reinterpret_cast<BigIntBox*>(static_cast<char*>(unbox_pointer(v.bits)) - 16);
}
inline mpz_srcptr bigint_mpz(Value v) { return &bigint_box(v)->z; }

// Last-reference destruction of a BigIntBox (live counter -1).
void drop_bigint(BigIntBox* box);

// A box for an integer result about to be computed into its `z` (GMP
// functions write the destination and grow its limbs as they need): a
// spare one of this thread or a new one, its value unspecified, strong count
// 1 (live counter +1). Hand it on with int_value_from_box, which keeps the
// integer-result rule.
BigIntBox* take_bigint_box();
// Int when the box's integer fits 47 bits (the box goes back, live counter
// -1), else its BigInt word.
Value int_value_from_box(BigIntBox* box);

// The value when z fits i64 (size 0; size 1 with the limb below 2^63; size -1
// with the limb at most 2^63). Inline: the interpreters' 64-bit paths read a
// BigInt operand this way.
inline bool mpz_to_i64(mpz_srcptr z, std::int64_t* out) {
  static_assert(sizeof(mp_limb_t) == 8, "64-bit limbs expected");
  const int size = z->_mp_size;
  if (size == 0) {
    *out = 0;
    return true;
  }
  const std::uint64_t limb = z->_mp_d[0];
  if (size == 1 && limb < (1ull << 63)) {
    *out = static_cast<std::int64_t>(limb);
    return true;
  }
  if (size == -1 && limb <= (1ull << 63)) {
    *out = static_cast<std::int64_t>(0 - limb);
    return true;
  }
  return false;
}
// The value of an Int, or of a BigInt that fits i64.
inline bool int_word_to_i64(Value v, std::int64_t* out) {
  if (v.is_int()) {
    *out = v.as_int();
    return true;
  }
  return v.is_bigint() && mpz_to_i64(bigint_mpz(v), out);
}
// Correctly rounded (round-to-nearest-even) conversion; GMP's mpz_get_d
// truncates. Values beyond the double range give an infinity.
double mpz_to_double(mpz_srcptr z);

// --- complex numbers -------------------------------------------------------

Value complex_value(double re, double im);
inline const ComplexBox* complex_box(Value v) {
  return reinterpret_cast<const ComplexBox*>(static_cast<char*>(unbox_pointer(v.bits)) - 16);
}

// --- references ------------------------------------------------------------

// One more strong count for a BigInt or Complex word; other words: nothing.
void box_clone(Value v);
// One strong count less for a BigInt or Complex word; other words: nothing.
void box_release(Value v);
inline void release_if_bigint(Value v) {
  if (v.is_bigint()) box_release(v);
}

// Process-wide live allocations (relaxed atomics, for _debug_live_counts).
std::int64_t live_bigint_count();
std::int64_t live_complex_count();

}  // namespace brisel::value
