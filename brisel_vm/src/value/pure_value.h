// `PureValue`: the value word of the standalone side (the standalone
// compiler's constants, the native plugin interface). Same NaN boxing as the
// VM's `Value` (brisel_core value/word.h) and the same words for tags 0..3
// and 6; tags 4, 5, 7, 8 differ and 9..15 exist only here. Strings, bytes,
// lists, tuples, dicts, sets, structs, closures and extended kinds are heap
// blocks of its own with atomic counts, so words may move between threads.
// The block layouts are in value/blocks.h; keys and collections in
// collections/.
#pragma once

#include <cstdint>
#include <string_view>

#include "brisel_core/src/value/word.h"

namespace brisel::standalone {

enum class PureTag : std::uint8_t {
  Int = 0,
  Bool = 1,
  Nil = 2,
  Symbol = 3,
  Closure = 4,
  Struct = 5,
  BigInt = 6,
  FuncIndex = 7,
  Str = 8,
  List = 9,
  Dict = 10,
  Tuple = 11,
  Set = 12,
  Bytes = 13,
  Type = 14,
  Extended = 15,
};

struct PureValue {
  std::uint64_t bits = value::kNilWord;

  static constexpr PureValue from_bits(std::uint64_t w) { return PureValue{w}; }
  static constexpr PureValue nil() { return PureValue{value::kNilWord}; }
  static constexpr PureValue boolean(bool b) { return PureValue{b ? value::kTrueWord : value::kFalseWord}; }
  static constexpr PureValue from_double(double d) { return PureValue{value::box_double(d)}; }
  // Precondition: value::fits_int47(n).
  static constexpr PureValue int47(std::int64_t n) { return PureValue{value::box_int47(n)}; }
  static constexpr PureValue symbol(std::uint32_t index) { return PureValue{base(PureTag::Symbol) | index}; }
  static constexpr PureValue func_index(std::uint32_t index) { return PureValue{base(PureTag::FuncIndex) | index}; }
  static constexpr PureValue type_ref(std::uint64_t ref) {
    return PureValue{base(PureTag::Type) | (ref & value::kPayloadMask)};
  }
  // Int when n fits 47 bits, else a new BigInt block.
  static PureValue from_i64(std::int64_t n);

  static constexpr std::uint64_t base(PureTag t) { return value::tag_base(static_cast<unsigned>(t)); }

  constexpr bool is_float() const { return value::word_is_float(bits); }
  constexpr bool has_tag(PureTag t) const {
    return !is_float() && value::word_has_tag(bits, static_cast<unsigned>(t));
  }
  // Precondition: !is_float().
  constexpr PureTag tag() const { return static_cast<PureTag>(value::word_tag(bits)); }
  constexpr bool is_heap() const {
    if (is_float()) return false;
    unsigned t = value::word_tag(bits);
    return t >= 4 && t != 7 && t != 14;
  }
  constexpr std::int64_t as_int() const { return value::unbox_int47(bits); }
  constexpr double as_double() const { return value::unbox_double(bits); }
  constexpr bool as_bool() const { return (bits & 1) != 0; }
  constexpr std::uint32_t index() const { return static_cast<std::uint32_t>(bits); }
  void* payload() const { return value::unbox_pointer(bits); }

  // Structural equality: Int 1 and Float 1.0 differ here (they are one key).
  static bool eq(PureValue a, PureValue b);
  // As eq, but 0.0 and -0.0 differ (also inside containers): whether one
  // constant may stand for the other.
  static bool same_constant(PureValue a, PureValue b);

  friend constexpr bool operator==(PureValue a, PureValue b) { return a.bits == b.bits; }
};
static_assert(sizeof(PureValue) == 8);

// One more reference of a heap word (relaxed atomic; overflow traps).
// Returns the same word.
PureValue clone_refcount(PureValue v);
inline PureValue value_incref(PureValue v) { return clone_refcount(v); }
// One reference less; the last one destroys the block by its kind.
void decref(PureValue v);

const char* pure_type_name(PureValue v);

// Owns one reference of a word: copies clone, destruction decrefs.
class PureRef {
 public:
  PureRef() = default;
  // Adopts the reference `v` carries.
  explicit PureRef(PureValue v) : v_(v) {}
  PureRef(const PureRef& o) : v_(clone_refcount(o.v_)) {}
  PureRef(PureRef&& o) noexcept : v_(o.v_) { o.v_ = PureValue::nil(); }
  PureRef& operator=(PureRef o) noexcept {
    PureValue t = v_;
    v_ = o.v_;
    o.v_ = t;
    return *this;
  }
  ~PureRef() { decref(v_); }
  PureValue get() const { return v_; }
  PureValue release() {
    PureValue t = v_;
    v_ = PureValue::nil();
    return t;
  }

 private:
  PureValue v_ = PureValue::nil();
};

}  // namespace brisel::standalone
