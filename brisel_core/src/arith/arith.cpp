/*
 * Does arithmetic and equality on tagged number values, and checks or converts a value for a typed
 * parameter. The operators try complex first, then integers, then floats, so integers stay exact
 * until a float or complex operand appears. Integer work runs in 128-bit machine arithmetic when
 * both operands fit 64 bits, and otherwise in GMP on boxed integers. Failures come back as outcome
 * kinds, a false return or a message, not as exceptions. One integer entry leaves its operands
 * alone; the other consumes their references, but only on success.
 */
#include "brisel_core/src/arith/arith.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "brisel_core/src/arith/bigint_room.h"
#include "brisel_core/src/value/boxes.h"

namespace brisel::arith {
namespace arith_detail {

using value::Tag;

// The order matters: binary() uses these values as indexes into its kWide table.
enum class Op { Add, Sub, Mul };

const char* type_error_text(Op op) {
  switch (op) {
    case Op::Add: return "unsupported operand types for +";
    case Op::Sub: return "unsupported operand types for -";
    case Op::Mul: return "unsupported operand types for *";
  }
  return "";
}
constexpr const char* kDivTypeError = "unsupported operand types for /";
constexpr const char* kZeroDivision = "division by zero";
constexpr const char* kNoMemory = "integer result too large for the memory available";

ArithOutcome ok(Value v) { return ArithOutcome{ArithOutcome::Kind::Value, v, nullptr}; }
ArithOutcome type_error(const char* message) {
  return ArithOutcome{ArithOutcome::Kind::TypeError, Value::nil(), message};
}
ArithOutcome no_memory() { return ArithOutcome{ArithOutcome::Kind::NoMemory, Value::nil(), kNoMemory}; }
ArithOutcome zero_division() { return ArithOutcome{ArithOutcome::Kind::ZeroDivision, Value::nil(), kZeroDivision}; }

bool is_real(Value v) { return v.is_float() || v.is_int() || v.is_bigint(); }

// Real operands as doubles (Int exactly rounded, BigInt round-to-nearest).
double real_to_double(Value v) {
  if (v.is_float()) return v.as_double();
  if (v.is_int()) return static_cast<double>(v.as_int());
  return value::mpz_to_double(value::bigint_mpz(v));
}

// Widens a real to a complex with a zero imaginary part. On false neither output has been written,
// so callers must stop there.
bool to_complex(Value v, double* re, double* im) {
  if (v.is_complex()) {
    *re = value::complex_box(v)->re;
    *im = value::complex_box(v)->im;
    return true;
  }
  if (!is_real(v)) return false;
  *re = real_to_double(v);
  *im = 0.0;
  return true;
}

bool integral(Value v) { return v.is_int() || v.is_bigint(); }

// An integer word as a GMP integer to read: a BigInt where it lies, an Int
// through a limb of this record (no allocation, nothing to clear).
struct IntView {
  // The pointer returned by of() for an Int leads into this record, so the record must outlive its
  // use, and each operand needs its own. For -5, limb is 5 and _mp_size is -1.
  mp_limb_t limb;
  __mpz_struct z;
  mpz_srcptr of(Value v) {
    if (v.is_bigint()) return value::bigint_mpz(v);
    const std::int64_t n = v.as_int();
    // The negation is done unsigned, where it is defined for every 64-bit value.
    limb = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    z._mp_alloc = 0;  // read-only: GMP never writes or frees it
    z._mp_size = n < 0 ? -1 : n > 0 ? 1 : 0;
    z._mp_d = &limb;
    return &z;
  }
};

// Floor division or modulo of machine integers (y != 0); the one quotient
// past 64 bits, INT64_MIN / -1, is 2^63 here.
__int128 floor_div_mod_i64(bool mod, std::int64_t x, std::int64_t y) {
  // This must come before the division below: INT64_MIN / -1 overflows in 64 bits, which is
  // undefined in C++.
  if (y == -1) return mod ? 0 : -static_cast<__int128>(x);
  std::int64_t q = x / y, r = x % y;
  // C++ truncates toward zero, so a nonzero remainder whose sign differs from the divisor's needs
  // one step down. For -7 and 2, q = -3 and r = -1 become q = -4 and r = 1, and -4 * 2 + 1 is -7
  // again.
  if (r != 0 && ((r < 0) != (y < 0))) {
    --q;
    r += y;
  }
  return mod ? r : q;
}

// Writes a 128-bit integer into `z` (one or two limbs).
void set_i128(mpz_ptr z, __int128 r) {
  const bool negative = r < 0;
  const unsigned __int128 mag = negative ? -static_cast<unsigned __int128>(r) : static_cast<unsigned __int128>(r);
  const auto low = static_cast<mp_limb_t>(mag), high = static_cast<mp_limb_t>(mag >> 64);
  // The old contents of z are lost here, so r must already be computed if z was one of its
  // operands.
  mp_limb_t* limbs = mpz_limbs_write(z, 2);
  limbs[0] = low;
  limbs[1] = high;
  // GMP keeps the sign in the limb count. For -(2^64 + 5), low is 5, high is 1 and the size passed
  // on is -2.
  const int size = high != 0 ? 2 : low != 0 ? 1 : 0;
  mpz_limbs_finish(z, negative ? -size : size);
}

// Tags the box as it is, with no test for a small value, so callers use it only for results
// already known not to fit an Int.
Value box_word(value::BigIntBox* box) { return Value::from_bits(value::box_pointer(Tag::BigInt, &box->z)); }

// The integer-result rule for a 128-bit result: Int, or a BigInt.
Value int_value_from_i128(__int128 r) {
  if (r >= INT64_MIN && r <= INT64_MAX) return value::int_value_from_i64(static_cast<std::int64_t>(r));
  value::BigIntBox* box = value::take_bigint_box();
  set_i128(&box->z, r);
  return box_word(box);
}

// An operation of machine integers (y != 0 for FloorDiv and Mod).
__int128 i64_binary(WideOp op, std::int64_t x, std::int64_t y) {
  // No case can overflow: the largest product, INT64_MIN squared, is 2^126.
  switch (op) {
    case WideOp::Add: return static_cast<__int128>(x) + y;
    case WideOp::Sub: return static_cast<__int128>(x) - y;
    case WideOp::Mul: return static_cast<__int128>(x) * y;
    default: return floor_div_mod_i64(op == WideOp::Mod, x, y);
  }
}

bool is_division(WideOp op) { return op == WideOp::FloorDiv || op == WideOp::Mod; }

// Whether the result of za op zb can be made (a quotient or remainder is no
// larger than its dividend).
bool room_for(WideOp op, mpz_srcptr za, mpz_srcptr zb) {
  // Sizes are upper bounds in limbs: a 3-limb by 2-limb product needs at most 5, their sum at most
  // 4 with the carry. The test has to precede the GMP call, because GMP's default allocator ends
  // the process when memory runs out.
  const std::uint64_t a = mpz_size(za), b = mpz_size(zb);
  const std::uint64_t limbs = op == WideOp::Mul ? a + b : std::max(a, b) + 1;
  return is_division(op) || bigint_room(limbs * GMP_NUMB_BITS);
}

// out = za op zb, with Python's floor rules for the divisions (zb not 0).
void mpz_binary(WideOp op, mpz_ptr out, mpz_srcptr za, mpz_srcptr zb) {
  switch (op) {
    case WideOp::Add: mpz_add(out, za, zb); break;
    case WideOp::Sub: mpz_sub(out, za, zb); break;
    case WideOp::Mul: mpz_mul(out, za, zb); break;
    case WideOp::FloorDiv: mpz_fdiv_q(out, za, zb); break;
    case WideOp::Mod: mpz_fdiv_r(out, za, zb); break;
  }
}

ArithOutcome binary(Op op, Value a, Value b) {
  if (a.is_complex() || b.is_complex()) {
    double ar, ai, br, bi;
    // One complex operand makes the whole operation complex; a partner that is not a number is a
    // type error.
    if (!to_complex(a, &ar, &ai) || !to_complex(b, &br, &bi)) return type_error(type_error_text(op));
    switch (op) {
      case Op::Add: return ok(value::complex_value(ar + br, ai + bi));
      case Op::Sub: return ok(value::complex_value(ar - br, ai - bi));
      case Op::Mul: return ok(value::complex_value(ar * br - ai * bi, ar * bi + ai * br));
    }
  }
  if (a.is_int() && b.is_int()) {
    std::int64_t x = a.as_int(), y = b.as_int(), r;
    switch (op) {
      case Op::Add: return ok(value::int_value_from_i64(x + y));  // 48 bits at most
      case Op::Sub: return ok(value::int_value_from_i64(x - y));
      case Op::Mul:
        // A product past 64 bits, such as 2^40 * 2^40, leaves the switch and is made again by the
        // wide integer path below.
        if (!__builtin_mul_overflow(x, y, &r)) return ok(value::int_value_from_i64(r));
        break;
    }
  }
  if (integral(a) && integral(b)) {
    static constexpr WideOp kWide[] = {WideOp::Add, WideOp::Sub, WideOp::Mul};
    Value r;
    // No divisor: only a result that memory cannot hold is not made.
    if (!int_binary(kWide[static_cast<int>(op)], a, b, &r)) return no_memory();
    return ok(r);
  }
  if (is_real(a) && is_real(b)) {
    // At least one operand is a float here, since integer pairs have returned above.
    double x = real_to_double(a), y = real_to_double(b), r = 0;
    switch (op) {
      case Op::Add: r = x + y; break;
      case Op::Sub: r = x - y; break;
      case Op::Mul: r = x * y; break;
    }
    return ok(Value::from_double(r));
  }
  return type_error(type_error_text(op));
}

// Null until set_pyobj_type_probe() installs a probe. Until then pyobj_type_bits() yields 0, so no
// object passes the str, list, dict, set or tuple tests.
std::atomic<PyObjTypeProbe> pyobj_probe{nullptr};

std::uint32_t pyobj_type_bits(Value v) {
  PyObjTypeProbe probe = pyobj_probe.load(std::memory_order_acquire);
  return probe ? probe(v.index()) : 0;
}

const char* kind_name(std::uint8_t kind) {
  // The positions are the kind codes that check_typed_value() switches on, so the two must change
  // together.
  static const char* const names[] = {"int", "float", "str", "bool", "None", "list", "dict", "set", "tuple"};
  return kind < 9 ? names[kind] : "?";
}

const char* value_kind_name(Value v) {
  if (v.is_float()) return "float";
  if (v.is_int() || v.is_bigint()) return "int";
  if (v.is_bool()) return "bool";
  if (v.is_nil()) return "None";
  if (v.is_pyobj() && (pyobj_type_bits(v) & kPyTypeStr)) return "str";
  return "value";
}

}  // namespace arith_detail

double py_float_floordiv(double x, double y) {
  const double mod = std::fmod(x, y);
  double div = (x - mod) / y;
  // Floors the truncated quotient: for -7.0 and 2.0, mod is -1 and div is -3, which becomes -4.
  if (mod != 0.0 && (y < 0) != (mod < 0)) div -= 1.0;
  if (div != 0.0) {
    double floordiv = std::floor(div);
    // div should be whole but may carry a rounding error. If it came out just below 3, floor would
    // give 2, and this step restores 3.
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
  }
  // A zero quotient keeps the sign of x / y, so -0.0 over 5.0 gives -0.0.
  return std::copysign(0.0, x / y);
}

double py_float_mod(double x, double y) {
  const double mod = std::fmod(x, y);
  // The remainder takes the divisor's sign: for 7.0 and -2.0, fmod gives 1 and the result is -1.
  if (mod != 0.0) return (y < 0) != (mod < 0) ? mod + y : mod;
  return std::copysign(0.0, y);
}

// Returns false for a non-integer operand, a zero divisor or a result with no room, without
// telling them apart and without writing out. The operands' references stay with the caller.
bool int_binary(WideOp op, Value a, Value b, Value* out) {
  using namespace arith_detail;
  std::int64_t x, y;
  if (value::int_word_to_i64(a, &x) && value::int_word_to_i64(b, &y)) {
    if (is_division(op) && y == 0) return false;
    *out = int_value_from_i128(i64_binary(op, x, y));
    return true;
  }
  if (!integral(a) || !integral(b)) return false;
  IntView va, vb;
  mpz_srcptr za = va.of(a), zb = vb.of(b);
  if (is_division(op) && mpz_sgn(zb) == 0) return false;
  if (!room_for(op, za, zb)) return false;
  // The box is taken only after every check that can fail, so no failure path has to give one
  // back.
  value::BigIntBox* box = value::take_bigint_box();
  mpz_binary(op, &box->z, za, zb);
  *out = value::int_value_from_box(box);
  return true;
}

// On success the references held by a and b are used up, and one operand's box may become the
// result. On failure both operands are unchanged and still belong to the caller.
bool int_binary_taking(WideOp op, Value a, Value b, Value* out) {
  using namespace arith_detail;
  if (!integral(a) || !integral(b)) return false;
  // The box a result may take over: an operand's whose only reference this is.
  auto sole = [](Value v) -> value::BigIntBox* {
    if (!v.is_bigint()) return nullptr;
    value::BigIntBox* box = value::bigint_box(v);
    // A count of 1 means nobody else can see the number change. If a and b are the same box with a
    // reference each, the count is at least 2 and it is not overwritten.
    return box->counts.strong.load(std::memory_order_acquire) == 1 ? box : nullptr;
  };
  value::BigIntBox* reuse = sole(a);
  // The operand whose box is not reused; its reference must still be released once the result is
  // made.
  Value other = b;
  if (!reuse) {
    reuse = sole(b);
    other = a;
  }
  std::int64_t x, y;
  // x and y are set only when a box can be reused and both operands fit 64 bits; without a
  // reusable box the test stops early and int_binary() does the work.
  if (!reuse || (value::int_word_to_i64(a, &x) && value::int_word_to_i64(b, &y))) {
    if (!reuse) {
      if (!int_binary(op, a, b, out)) return false;
    } else {
      if (is_division(op) && y == 0) return false;
      const __int128 r = i64_binary(op, x, y);
      // A result too wide for an Int goes into the reused box. A small one, such as 2^50 - (2^50 -
      // 3) = 3, becomes a plain Int, and both operands are released below.
      if (r < INT64_MIN || r > INT64_MAX || !value::fits_int47(static_cast<std::int64_t>(r))) {
        set_i128(&reuse->z, r);
        value::release_if_bigint(other);
        *out = box_word(reuse);
        return true;
      }
      *out = Value::int47(static_cast<std::int64_t>(r));
    }
    value::release_if_bigint(a);
    value::release_if_bigint(b);
    return true;
  }
  IntView va, vb;
  mpz_srcptr za = va.of(a), zb = vb.of(b);
  if (is_division(op) && mpz_sgn(zb) == 0) return false;
  if (!room_for(op, za, zb)) return false;
  // GMP allows the output to be one of the inputs. The zero and room checks come first because
  // this overwrites an operand that a failure must leave intact.
  mpz_binary(op, &reuse->z, za, zb);
  // Released only now, since za or zb may have been reading its limbs.
  value::release_if_bigint(other);
  *out = value::int_value_from_box(reuse);
  return true;
}

std::uint64_t int_binary_word(WideOp op, Value a, Value b) {
  Value r;
  return int_binary(op, a, b, &r) ? r.bits : value::kNoValue;
}

ArithOutcome arith_add(Value a, Value b) { return arith_detail::binary(arith_detail::Op::Add, a, b); }
ArithOutcome arith_sub(Value a, Value b) { return arith_detail::binary(arith_detail::Op::Sub, a, b); }
ArithOutcome arith_mul(Value a, Value b) { return arith_detail::binary(arith_detail::Op::Mul, a, b); }

ArithOutcome arith_truediv(Value a, Value b) {
  using namespace arith_detail;
  if (a.is_complex() || b.is_complex()) {
    double ar, ai, br, bi;
    if (!to_complex(a, &ar, &ai) || !to_complex(b, &br, &bi)) return type_error(kDivTypeError);
    // Multiplies by the divisor's conjugate: (1+2i) / (3+4i) has d = 25 and gives 0.44 + 0.08i.
    double d = br * br + bi * bi;
    if (d == 0) return zero_division();
    return ok(value::complex_value((ar * br + ai * bi) / d, (ai * br - ar * bi) / d));
  }
  if (!is_real(a) || !is_real(b)) return type_error(kDivTypeError);
  // Integers are turned into doubles before dividing, so 7 / 2 is 3.5 and the result is a float
  // even when it is whole.
  double x = real_to_double(a), y = real_to_double(b);
  if (y == 0.0) return zero_division();
  return ok(Value::from_double(x / y));
}

// Returns 1 for equal, 0 for unequal and 2 when no rule here covers the pair. None is settled
// first: it equals only None.
std::uint8_t numeric_eq(Value a, Value b) {
  using namespace arith_detail;
  if (a.is_nil() || b.is_nil()) return a.is_nil() && b.is_nil();
  if (a.is_bool() && b.is_bool()) return a.as_bool() == b.as_bool();
  if (a.is_complex() || b.is_complex()) {
    if (a.is_complex() && b.is_complex()) {
      auto* x = value::complex_box(a);
      auto* y = value::complex_box(b);
      return x->re == y->re && x->im == y->im;
    }
    Value c = a.is_complex() ? a : b;
    Value r = a.is_complex() ? b : a;
    if (!is_real(r)) return 2;
    auto* x = value::complex_box(c);
    return x->im == 0.0 && x->re == real_to_double(r);
  }
  bool a_integral = a.is_int() || a.is_bigint();
  bool b_integral = b.is_int() || b.is_bigint();
  if (a_integral && b_integral) {
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    if (a.is_int()) return mpz_cmp_si(value::bigint_mpz(b), a.as_int()) == 0;
    if (b.is_int()) return mpz_cmp_si(value::bigint_mpz(a), b.as_int()) == 0;
    return mpz_cmp(value::bigint_mpz(a), value::bigint_mpz(b)) == 0;
  }
  if (a.is_float() && b.is_float()) return a.as_double() == b.as_double();
  // An Int has at most 47 bits and a double holds 53, so the conversion is exact.
  if (a.is_float() && b.is_int()) return a.as_double() == static_cast<double>(b.as_int());
  if (a.is_int() && b.is_float()) return static_cast<double>(a.as_int()) == b.as_double();
  // A BigInt with a float also ends here, undecided.
  return 2;
}

// Returns the accepted value, possibly converted, or the original value with a message.
TypedValue check_typed_value(Value v, std::uint8_t kind) {
  using namespace arith_detail;
  auto accept = [](Value out) { return TypedValue{true, out, {}}; };
  if (typed_value_is_exact(v, kind)) return accept(v);
  switch (kind) {
    case 0:
      if (v.is_bigint()) return accept(v);
      if (v.is_bool()) return accept(Value::int47(v.as_bool() ? 1 : 0));
      break;
    case 1:
      if (v.is_int()) return accept(Value::from_double(static_cast<double>(v.as_int())));
      if (v.is_bool()) return accept(Value::from_double(v.as_bool() ? 1.0 : 0.0));
      if (v.is_bigint()) {
        double d = value::mpz_to_double(value::bigint_mpz(v));
        if (!std::isfinite(d)) return TypedValue{false, v, "int too large to convert to float"};
        // The float replaces the BigInt, so its reference is dropped; the failure above returns v
        // with its reference kept.
        value::release_if_bigint(v);
        return accept(Value::from_double(d));
      }
      break;
    case 2:
      if (v.is_pyobj() && (pyobj_type_bits(v) & kPyTypeStr)) return accept(v);
      break;
    case 5:
      if (v.is_pyobj() && (pyobj_type_bits(v) & kPyTypeList)) return accept(v);
      break;
    case 6:
      if (v.is_pyobj() && (pyobj_type_bits(v) & kPyTypeDict)) return accept(v);
      break;
    case 7:
      if (v.is_pyobj() && (pyobj_type_bits(v) & kPyTypeSet)) return accept(v);
      break;
    case 8:
      if (v.is_pyobj() && (pyobj_type_bits(v) & kPyTypeTuple)) return accept(v);
      break;
    // Kinds 3 and 4, bool and None, have no conversion, so only the exact test at the top can
    // accept them.
    default:
      break;
  }
  return TypedValue{false, v, typed_value_mismatch(kind, v)};
}

std::string typed_value_mismatch(std::uint8_t kind, Value v) {
  using namespace arith_detail;
  std::string out = "typed parameter expects '";
  out += kind_name(kind);
  out += "' but got '";
  out += value_kind_name(v);
  out += "'";
  return out;
}

void set_pyobj_type_probe(PyObjTypeProbe probe) {
  // The release store pairs with the acquire load in pyobj_type_bits(), so a thread that sees the
  // probe also sees what was set up before it.
  arith_detail::pyobj_probe.store(probe, std::memory_order_release);
}

}  // namespace brisel::arith
