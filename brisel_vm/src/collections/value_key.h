// `ValueKey`: the hashable snapshot of a PureValue that keys dicts and sets.
//
// Numeric keys compare across kinds by their integer view (Int, Bool, a
// BigInt that fits i64, a finite integral Float below 2^63 in magnitude), so
// 1, 1.0, true and a BigInt 1 are one key and hash alike; NaN keys never
// match, not even themselves. Keys own what they reference: Str and BigInt
// blocks are shared (strong count taken), tuple and struct fields are shared
// arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/hash/siphash.h"
#include "brisel_vm/src/value/pure_error.h"
#include "brisel_vm/src/value/pure_value.h"

namespace brisel::standalone {

// What a struct type says about being a key; supplied by the VM that owns
// the types. Callers without struct types pass none.
class StructKeyContext {
 public:
  virtual ~StructKeyContext() = default;
  virtual bool defines_eq_without_hash(std::uint32_t type_id) const = 0;
  virtual bool defines_hash(std::uint32_t type_id) const = 0;
  virtual std::string type_name(std::uint32_t type_id) const = 0;
  virtual PureResult<std::int64_t> call_hash(PureValue struct_value) const = 0;
};

inline constexpr unsigned kMaxKeyDepth = 1000;
inline constexpr std::string_view kKeyNestedTooDeeply = "key nested too deeply";

class ValueKey {
 public:
  enum class Kind : std::uint8_t { Int, Float, Bool, Nil, Symbol, Str, BigInt, Tuple, Complex, Struct };
  using Items = std::shared_ptr<const std::vector<ValueKey>>;

  ValueKey() = default;
  static ValueKey int_key(std::int64_t n);
  static ValueKey float_key(std::uint64_t bits);
  static ValueKey bool_key(bool b);
  static ValueKey nil_key() { return ValueKey(); }
  static ValueKey symbol_key(std::uint32_t index);
  // `block` holds a reference of a Str or BigInt word.
  static ValueKey str_key(PureRef block);
  static ValueKey bigint_key(PureRef block);
  static ValueKey tuple_key(Items items);
  static ValueKey complex_key(double re, double im);
  static ValueKey struct_key(std::uint32_t type_id, Items fields, std::optional<std::int64_t> hash_override);

  // The key of a value (borrowed), or TypeError "unhashable type: '{}'".
  // Tuples and struct fields nested deeper than kMaxKeyDepth fail with the
  // RuntimeError kKeyNestedTooDeeply, so every operation on keys recurses
  // at most that deep.
  static PureResult<ValueKey> from_value(PureValue v, const StructKeyContext* context = nullptr);
  // The key of a value found `depth` containers inside the value being keyed.
  static PureResult<ValueKey> from_value_at(PureValue v, const StructKeyContext* context, unsigned depth);
  // A new value for the key. Struct keys belong to the VM that owns the
  // struct's type: turning one back here is a fatal internal error.
  PureValue to_value() const;

  static bool eq(const ValueKey& a, const ValueKey& b);
  friend bool operator==(const ValueKey& a, const ValueKey& b) { return eq(a, b); }
  // Feeds the key's bytes: equal keys feed equal bytes.
  void hash(hash::SipHasher13& h) const;

  // Diagnostic form: Int(5), Str("k"), Tuple([Int(1), Nil]), Struct { .. }.
  std::string debug() const;

  Kind kind() const { return kind_; }
  std::int64_t int_value() const { return static_cast<std::int64_t>(word_); }   // Int
  std::uint64_t float_bits() const { return word_; }                            // Float
  bool bool_value() const { return word_ != 0; }                                // Bool
  std::uint32_t symbol_index() const { return small_; }                         // Symbol
  PureValue block() const { return block_.get(); }                              // Str, BigInt
  const Items& items() const { return items_; }                                 // Tuple, Struct fields
  double re() const;                                                            // Complex
  double im() const { return im_; }                                             // Complex
  std::uint32_t type_id() const { return small_; }                              // Struct
  const std::optional<std::int64_t>& hash_override() const { return override_; }  // Struct

 private:
  Kind kind_ = Kind::Nil;
  std::uint32_t small_ = 0;
  std::uint64_t word_ = 0;
  double im_ = 0;
  PureRef block_;
  Items items_;
  std::optional<std::int64_t> override_;
};

// The hasher of the ordered maps: SipHash-1-3 under the map's two keys.
struct ValueKeyHasher {
  std::uint64_t k0 = 0, k1 = 0;
  // Fresh random keys (per thread seed, stepped per map).
  static ValueKeyHasher random();
  std::size_t operator()(const ValueKey& key) const {
    hash::SipHasher13 h(k0, k1);
    key.hash(h);
    return static_cast<std::size_t>(h.finish());
  }
};

struct ValueKeyEq {
  bool operator()(const ValueKey& a, const ValueKey& b) const { return ValueKey::eq(a, b); }
};

}  // namespace brisel::standalone
