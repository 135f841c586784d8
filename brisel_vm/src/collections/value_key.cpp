/*
 * Turns values into self-contained keys and gives those keys equality, hashing, a diagnostic text
 * and a way back to values. from_value walks tuples and struct fields recursively through keys_of,
 * which counts the depth. eq and hash both reduce numbers through integer_view, so a change to how
 * one of them treats a kind must be matched in the other, or equal keys land in different buckets.
 * The maps reach both through ValueKeyHasher and ValueKeyEq.
 */
#include "brisel_vm/src/collections/value_key.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/fatal.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {
namespace value_key_detail {

// Valid for BigInt keys only; the number belongs to the key's block, so the pointer must not
// outlive the key.
mpz_srcptr key_mpz(const ValueKey& k) { return value::bigint_mpz(value::Value::from_bits(k.block().bits)); }

// The number as an i64 if it is exactly one, else nothing: true gives 1, 2.0 gives 2, 2.5 and NaN
// give nothing. eq and hash rely on this single view to treat numeric kinds alike.
std::optional<std::int64_t> integer_view(const ValueKey& k) {
  switch (k.kind()) {
    case ValueKey::Kind::Int: return k.int_value();
    case ValueKey::Kind::Bool: return k.bool_value() ? 1 : 0;
    case ValueKey::Kind::BigInt: {
      std::int64_t n;
      if (value::mpz_to_i64(key_mpz(k), &n)) return n;
      return std::nullopt;
    }
    case ValueKey::Kind::Float: {
      double x = value::unbox_double(k.float_bits());
      // The bound is 2^63: converting a double outside the i64 range is undefined, so the test has
      // to come before the cast.
      if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 9223372036854775808.0) {
        return static_cast<std::int64_t>(x);
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

bool is_numeric(ValueKey::Kind k) {
  return k == ValueKey::Kind::Int || k == ValueKey::Kind::Float || k == ValueKey::Kind::Bool ||
         k == ValueKey::Kind::BigInt;
}

// Compares in order and stops at the first difference. Two handles to the same array are still
// compared by element, so a tuple holding NaN does not equal itself.
bool items_eq(const ValueKey::Items& a, const ValueKey::Items& b) {
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (!ValueKey::eq((*a)[i], (*b)[i])) return false;
  }
  return true;
}

PureResult<ValueKey::Items> keys_of(const PureValue* items, std::uint64_t count, const StructKeyContext* context,
                                    unsigned depth) {
  // depth counts the containers around this one, starting at 0. A thousand nested tuples pass, the
  // innermost at depth 999; one more fails, even if it is empty.
  if (depth >= kMaxKeyDepth) return brisel::unexpected(PureVmError::runtime(std::string(kKeyNestedTooDeeply)));
  auto out = std::make_shared<std::vector<ValueKey>>();
  out->reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // The first element that cannot be a key ends the whole conversion with its error; the keys
    // already made are released with out.
    BRISEL_TRY(k, ValueKey::from_value_at(items[i], context, depth + 1));
    out->push_back(std::move(k));
  }
  return ValueKey::Items(std::move(out));
}

PureVmError unhashable(std::string_view name, std::string_view note = {}) {
  std::string msg = "unhashable type: '";
  msg.append(name).append("'").append(note);
  return PureVmError::type_error(std::move(msg));
}

// Shortest text that reads back as the same double, plain for magnitudes from 1e-4 up to but not
// including 1e16, with an exponent outside that range.
std::string debug_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  double ax = std::fabs(x);
  if (ax >= 1e-4 && ax < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // Keeps floats distinct from integers: 3 becomes 3.0.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, r.ptr);  // like 1.5e-07 or 1e+16
  std::size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  // The exponent loses its plus sign and leading zeros: 1.5e-07 becomes 1.5e-7 and 1e+16 becomes
  // 1e16.
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

std::string debug_str(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

std::string debug_items(const ValueKey::Items& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i) out += ", ";
    out += (*items)[i].debug();
  }
  return out + "]";
}

}  // namespace value_key_detail

ValueKey ValueKey::int_key(std::int64_t n) {
  ValueKey k;
  k.kind_ = Kind::Int;
  k.word_ = static_cast<std::uint64_t>(n);
  return k;
}

ValueKey ValueKey::float_key(std::uint64_t bits) {
  ValueKey k;
  k.kind_ = Kind::Float;
  k.word_ = bits;
  return k;
}

ValueKey ValueKey::bool_key(bool b) {
  ValueKey k;
  k.kind_ = Kind::Bool;
  k.word_ = b;
  return k;
}

ValueKey ValueKey::symbol_key(std::uint32_t index) {
  ValueKey k;
  k.kind_ = Kind::Symbol;
  k.small_ = index;
  return k;
}

ValueKey ValueKey::str_key(PureRef block) {
  ValueKey k;
  k.kind_ = Kind::Str;
  k.block_ = std::move(block);
  return k;
}

ValueKey ValueKey::bigint_key(PureRef block) {
  ValueKey k;
  k.kind_ = Kind::BigInt;
  k.block_ = std::move(block);
  return k;
}

ValueKey ValueKey::tuple_key(Items items) {
  ValueKey k;
  k.kind_ = Kind::Tuple;
  k.items_ = std::move(items);
  return k;
}

ValueKey ValueKey::complex_key(double re, double im) {
  ValueKey k;
  k.kind_ = Kind::Complex;
  // The real part shares word_ with the other kinds' payload as raw bits; re() casts it back.
  k.word_ = std::bit_cast<std::uint64_t>(re);
  k.im_ = im;
  return k;
}

ValueKey ValueKey::struct_key(std::uint32_t type_id, Items fields, std::optional<std::int64_t> hash_override) {
  ValueKey k;
  k.kind_ = Kind::Struct;
  k.small_ = type_id;
  k.items_ = std::move(fields);
  k.override_ = hash_override;
  return k;
}

double ValueKey::re() const { return std::bit_cast<double>(word_); }

PureResult<ValueKey> ValueKey::from_value(PureValue v, const StructKeyContext* context) {
  return from_value_at(v, context, 0);
}

PureResult<ValueKey> ValueKey::from_value_at(PureValue v, const StructKeyContext* context, unsigned depth) {
  using namespace value_key_detail;
  if (v.is_float()) return float_key(v.bits);
  switch (v.tag()) {
    case PureTag::Nil: return nil_key();
    case PureTag::Bool: return bool_key(v.as_bool());
    case PureTag::Int: return int_key(v.as_int());
    case PureTag::Symbol: return symbol_key(v.index());
    // clone_refcount takes the reference that PureRef then owns, so the key keeps the block alive
    // after the caller drops v.
    case PureTag::Str: return str_key(PureRef(clone_refcount(v)));
    case PureTag::BigInt: return bigint_key(PureRef(clone_refcount(v)));
    case PureTag::Tuple: {
      TupleBlock* t = tuple_block(v);
      BRISEL_TRY(items, keys_of(t->items, t->count, context, depth));
      return tuple_key(std::move(items));
    }
    case PureTag::Extended:
      if (is_extended_kind(v, kExtendedComplex)) {
        auto* c = static_cast<ComplexBlock*>(v.payload());
        // A zero imaginary part, of either sign, makes a float key, so the complex number 2+0i
        // finds the entry stored under 2 or 2.0.
        if (c->im == 0.0) return float_key(std::bit_cast<std::uint64_t>(c->re));
        return complex_key(c->re, c->im);
      }
      break;
    case PureTag::Struct: {
      // Without a context nothing is known about the type's own equality or hash, so no struct is
      // accepted.
      if (!context) return brisel::unexpected(unhashable("struct"));
      StructBlock* s = struct_block(v);
      // Checked before the fields are keyed: a type with its own equality but no matching hash
      // could have equal values that hash apart.
      if (context->defines_eq_without_hash(s->type_id)) {
        return brisel::unexpected(unhashable(context->type_name(s->type_id), " (defines op_eq without op_hash)"));
      }
      BRISEL_TRY(fields, keys_of(s->fields, s->count, context, depth));
      std::optional<std::int64_t> override_hash;
      if (context->defines_hash(s->type_id)) {
        BRISEL_TRY(h, context->call_hash(v));
        override_hash = h;
      }
      // Set after every step that can fail, so a struct that was refused as a key is not marked.
      s->hashed = 1;
      return struct_key(s->type_id, std::move(fields), override_hash);
    }
    default: break;
  }
  return brisel::unexpected(unhashable(pure_type_name(v)));
}

PureValue ValueKey::to_value() const {
  switch (kind()) {
    case Kind::Int: return PureValue::int47(int_value());
    case Kind::Float: return PureValue::from_bits(value::canonical_float_bits(float_bits()));
    case Kind::Bool: return PureValue::boolean(bool_value());
    case Kind::Nil: return PureValue::nil();
    case Kind::Symbol: return PureValue::symbol(symbol_index());
    case Kind::Str:
    case Kind::BigInt: return clone_refcount(block());
    case Kind::Tuple: {
      std::vector<PureValue> values;
      values.reserve(items_->size());
      for (const ValueKey& k : *items_) values.push_back(k.to_value());
      return make_tuple(std::move(values));
    }
    case Kind::Complex: return make_complex(re(), im());
    // Tuple elements come through here too, so a struct inside a tuple key also ends the process.
    case Kind::Struct:
      value::fatal_abort("ValueKey::Struct must be materialized via PureVM::key_to_value");
  }
  return PureValue::nil();
}

bool ValueKey::eq(const ValueKey& a, const ValueKey& b) {
  using namespace value_key_detail;
  // The switch settles the kinds that match only their own kind; the numeric kinds fall through to
  // the comparison by value below.
  Kind ka = a.kind(), kb = b.kind();
  switch (ka) {
    case Kind::Tuple: return kb == Kind::Tuple && items_eq(a.items_, b.items_);
    // Both parts are compared by their bits, the same bits hash feeds, so a real part of 0.0 and
    // one of -0.0 make different keys.
    case Kind::Complex:
      return kb == Kind::Complex && a.word_ == b.word_ &&
             std::bit_cast<std::uint64_t>(a.im_) == std::bit_cast<std::uint64_t>(b.im_);
    case Kind::Struct: return kb == Kind::Struct && a.small_ == b.small_ && items_eq(a.items_, b.items_);
    case Kind::Str: {
      if (kb != Kind::Str) return false;
      PureValue x = a.block(), y = b.block();
      // The same word needs no text comparison; different blocks with the same text are still
      // equal.
      return x == y || str_block(x)->view() == str_block(y)->view();
    }
    case Kind::Nil: return kb == Kind::Nil;
    case Kind::Symbol: return kb == Kind::Symbol && a.small_ == b.small_;
    default: break;
  }
  if (!is_numeric(ka) || !is_numeric(kb)) return false;
  std::optional<std::int64_t> va = integer_view(a), vb = integer_view(b);
  if (va && vb) return *va == *vb;
  // Only one side is an exact i64, so they differ: Int 5 against Float 5.5.
  if (va || vb) return false;
  // Neither side has an integer view here. Two BigInts compare exactly and two floats as doubles,
  // which keeps NaN unequal to itself; a BigInt and a Float never match at this point.
  if (ka == Kind::BigInt && kb == Kind::BigInt) {
    return mpz_cmp(key_mpz(a), key_mpz(b)) == 0;
  }
  if (ka == Kind::Float && kb == Kind::Float) {
    return value::unbox_double(a.word_) == value::unbox_double(b.word_);
  }
  return false;
}

// Each case starts with its own tag byte, so a nil, an empty string and an empty tuple feed
// different bytes. Numbers with an integer view share tag 0 whatever their kind, as eq requires.
void ValueKey::hash(hash::SipHasher13& h) const {
  using namespace value_key_detail;
  switch (kind()) {
    case Kind::Int:
    case Kind::Bool:
    case Kind::Float:
    case Kind::BigInt: {
      if (std::optional<std::int64_t> view = integer_view(*this)) {
        h.write_u8(0);
        h.write_u64(static_cast<std::uint64_t>(*view));
      } else if (kind() == Kind::Float) {
        h.write_u8(1);
        h.write_u64(word_);
      } else {
        h.write_u8(2);
        mpz_srcptr z = key_mpz(*this);
        // Room for a sign and the terminating zero; the resize below cuts the text to the length
        // really written.
        std::string hex(mpz_sizeinbase(z, 16) + 2, '\0');
        mpz_get_str(hex.data(), 16, z);
        hex.resize(std::strlen(hex.c_str()));
        h.write(hex);
        h.write_u8(0xFF);
      }
      return;
    }
    case Kind::Nil: h.write_u8(3); return;
    case Kind::Symbol:
      h.write_u8(4);
      h.write_u32(small_);
      return;
    case Kind::Str:
      h.write_u8(5);
      h.write(str_block(block())->view());
      // Marks where the text ends, so that the tuples ("ab", "c") and ("a", "bc") do not feed the
      // same bytes.
      h.write_u8(0xFF);
      return;
    case Kind::Tuple:
      h.write_u8(6);
      // The count separates nested shapes: ((1, 2), 3) and ((1), 2, 3) differ.
      h.write_u64(items_->size());
      for (const ValueKey& k : *items_) k.hash(h);
      return;
    case Kind::Complex:
      h.write_u8(7);
      h.write_u64(word_);
      h.write_u64(std::bit_cast<std::uint64_t>(im_));
      return;
    case Kind::Struct:
      h.write_u8(8);
      h.write_u32(small_);
      // The type's own hash stands in for the fields, while the type id is still fed.
      if (override_) {
        h.write_u64(static_cast<std::uint64_t>(*override_));
      } else {
        h.write_u64(items_->size());
        for (const ValueKey& k : *items_) k.hash(h);
      }
      return;
  }
}

std::string ValueKey::debug() const {
  using namespace value_key_detail;
  switch (kind()) {
    case Kind::Int: return "Int(" + std::to_string(int_value()) + ")";
    case Kind::Float: return "Float(" + debug_float(value::unbox_double(word_)) + ")";
    case Kind::Bool: return bool_value() ? "Bool(true)" : "Bool(false)";
    case Kind::Nil: return "Nil";
    case Kind::Symbol: return "Symbol(" + std::to_string(small_) + ")";
    case Kind::Str: return "Str(" + debug_str(str_block(block())->view()) + ")";
    case Kind::BigInt: {
      mpz_srcptr z = key_mpz(*this);
      // mpz_sizeinbase may be one too high in base 10, so the length is taken from the text
      // afterwards.
      std::string dec(mpz_sizeinbase(z, 10) + 2, '\0');
      mpz_get_str(dec.data(), 10, z);
      dec.resize(std::strlen(dec.c_str()));
      return "BigInt(" + dec + ")";
    }
    case Kind::Tuple: return "Tuple(" + debug_items(items_) + ")";
    case Kind::Complex: return "Complex(" + debug_float(re()) + ", " + debug_float(im_) + ")";
    case Kind::Struct: {
      std::string out = "Struct { type_id: " + std::to_string(small_) + ", fields: " + debug_items(items_) +
                        ", hash_override: ";
      out += override_ ? "Some(" + std::to_string(*override_) + ")" : std::string("None");
      return out + " }";
    }
  }
  return "?";
}

// Reads the random device once per thread, then steps k0 for each call: the first map gets k0, the
// next k0 + 1, with the same k1. Maps therefore hash differently from each other without a new
// random read, and the thread-local seed needs no lock.
ValueKeyHasher ValueKeyHasher::random() {
  struct Seed {
    std::uint64_t k0, k1;
    Seed() {
      std::random_device rd;
      k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
      k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }
  };
  thread_local Seed seed;
  ValueKeyHasher out{seed.k0, seed.k1};
  seed.k0 += 1;
  return out;
}

}  // namespace brisel::standalone
