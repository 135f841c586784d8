// `Value`: the VM's NaN-boxed word (see value/word.h for the encoding).
//
// A Value is a plain word, copied freely. Copies that count as references
// (PyObj, Struct, BigInt and Complex words) are released exactly once by
// their holder: boxes through value/boxes.h here, PyObj and Struct words
// through brisel_kiln/src/vm/value/value.h, which knows the object table and the
// struct registry.
#pragma once

#include <cstdint>

#include "brisel_core/src/value/word.h"

namespace brisel::value {

struct Value {
  std::uint64_t bits = kNilWord;

  static constexpr Value from_bits(std::uint64_t w) { return Value{w}; }
  static constexpr Value nil() { return Value{kNilWord}; }
  static constexpr Value boolean(bool b) { return Value{b ? kTrueWord : kFalseWord}; }
  // Floats are made only through box_double(): NaNs are canonicalised.
  static constexpr Value from_double(double d) { return Value{box_double(d)}; }
  // Precondition: fits_int47(n). Use int_value_from_i64 (value/boxes.h) otherwise.
  static constexpr Value int47(std::int64_t n) { return Value{box_int47(n)}; }
  static constexpr Value symbol(std::uint32_t index) { return Value{tag_base(Tag::Symbol) | index}; }
  static constexpr Value pyobj(std::uint32_t handle) { return Value{tag_base(Tag::PyObj) | handle}; }
  static constexpr Value struct_handle(std::uint32_t handle) {
    return Value{tag_base(Tag::Struct) | handle};
  }
  static constexpr Value vmfunc(std::uint32_t index) { return Value{tag_base(Tag::VmFunc) | index}; }

  constexpr bool is_float() const { return word_is_float(bits); }
  // The tag mask covers the boxing bits: a word with the tag is boxed.
  constexpr bool has_tag(Tag t) const { return word_has_tag(bits, t); }
  constexpr bool is_int() const { return has_tag(Tag::Int); }
  constexpr bool is_bool() const { return has_tag(Tag::Bool); }
  constexpr bool is_nil() const { return has_tag(Tag::Nil); }
  constexpr bool is_symbol() const { return has_tag(Tag::Symbol); }
  constexpr bool is_pyobj() const { return has_tag(Tag::PyObj); }
  constexpr bool is_struct() const { return has_tag(Tag::Struct); }
  constexpr bool is_bigint() const { return has_tag(Tag::BigInt); }
  constexpr bool is_vmfunc() const { return has_tag(Tag::VmFunc); }
  constexpr bool is_complex() const { return has_tag(Tag::Complex); }

  constexpr double as_double() const { return unbox_double(bits); }
  constexpr std::int64_t as_int() const { return unbox_int47(bits); }
  constexpr bool as_bool() const { return (bits & 1) != 0; }
  // Symbol, PyObj, Struct and VmFunc payloads are u32 indexes.
  constexpr std::uint32_t index() const { return static_cast<std::uint32_t>(bits); }

  friend constexpr bool operator==(Value a, Value b) { return a.bits == b.bits; }
};

static_assert(sizeof(Value) == 8);

}  // namespace brisel::value
