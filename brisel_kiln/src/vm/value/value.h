// The VM's value word with the operations that need the object table or the
// struct registry: taking and dropping references, truth values and the
// identity test. The word itself, its boxes and the arithmetic are in
// brisel_core (value/value.h, value/boxes.h, arith/arith.h), which knows no
// Python; conversion to and from Python objects is vm/value/convert.h.
#pragma once

#include <cstdint>

#include "brisel_core/src/value/value.h"

namespace brisel::kiln::vm {

using value::Tag;
using value::Value;

// Int when n fits 47 bits, else a new BigInt box.
Value int_value_from_i64(std::int64_t n);

// Whether the word carries a count: PyObj, Struct, BigInt and Complex
// (tags 4, 5, 6, 8). Floats and the other tags are immediates.
// Bits 47..62 of a boxed word are the boxing bits and the tag, 0xFFF0 | tag:
// one range test leaves tags 4..8 (almost never taken for the common words,
// Int, Bool, Nil and floats), and a bit of a mask excludes the VmFunc tag 7
// among them after it (a second compare would join the two tests' flags on
// the common path).
__attribute__((always_inline)) inline bool value_is_counted(Value v) {
  const std::uint32_t high = static_cast<std::uint32_t>(v.bits >> value::kTagShift) & 0xFFFFu;
  const std::uint32_t t = high - 0xFFF4u;
  return __builtin_expect(t <= 4u, 0) && ((0x17u >> t) & 1u) != 0;
}

// The counted words' side of value_clone and value_release.
void value_clone_counted(Value v);
void value_release_counted(Value v);
// value_release_counted on a thread that holds the interpreter lock (the
// VM's loops always do): a freed handle's object is dropped at once.
void value_release_counted_holding_lock(Value v);
// value_clone_counted of `add` and value_release_counted_holding_lock of
// `drop` (a handle stored over another): one lock of the object table when
// both are handles.
void value_replace_counted_holding_lock(Value add, Value drop);
// value_release_counted_holding_lock of `a` and then `b` (two handles of
// different slots: one lock of the object table for both, their objects
// dropped after, in that order; other words one by one).
void value_release_two_holding_lock(Value a, Value b);

// One more reference: a PyObj handle's count, a Struct instance's count (in
// the thread's current struct registry; nothing without one), a box's strong
// count. Immediates: nothing, decided inline.
__attribute__((always_inline)) inline void value_clone(Value v) {
  if (value_is_counted(v)) value_clone_counted(v);
}
// Drops one reference of a PyObj, BigInt or Complex word. Struct words are
// released through the struct registry, never here.
__attribute__((always_inline)) inline void value_release(Value v) {
  if (value_is_counted(v)) value_release_counted(v);
}
// Drops one reference when the word is a BigInt.
void release_if_bigint(Value v);

// Truth value; Symbol and PyObj words ask Python (an error counts as true).
bool value_truthy(Value v);
// The `is` test: equal words, or PyObj handles of the same Python object.
bool values_identical(Value a, Value b);

}  // namespace brisel::kiln::vm
