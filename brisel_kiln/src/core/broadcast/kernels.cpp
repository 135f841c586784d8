/*
 * Applies one operator between the elements of a contiguous vector and a scalar, for 64-bit
 * integers and doubles. The public functions switch on the operator and pass the span to a helper,
 * often a template instantiated with a small struct that holds a vector form and a one-element
 * form of the same operation; blocks use the first, the tail the second. Where an element has no
 * answer in the result type, the arithmetic helpers give up the whole vector, so a caller does not
 * see a partial result. Comparisons have no such case and return their byte mask directly.
 */
#include "brisel_kiln/src/core/broadcast/kernels.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <emmintrin.h>

#include "brisel_core/src/arith/arith.h"

namespace brisel::kiln::core::broadcast {
namespace kernels_detail {

// Its negation does not fit in 64 bits, which is why floor division by -1 tests for it.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// ---- float arithmetic: four 2-lane vectors per step, then one at a time ----

struct AddF { static __m128d vec(__m128d a, __m128d b) { return _mm_add_pd(a, b); }
              static double one(double a, double b) { return a + b; } };
struct SubF { static __m128d vec(__m128d a, __m128d b) { return _mm_sub_pd(a, b); }
              static double one(double a, double b) { return a - b; } };
struct MulF { static __m128d vec(__m128d a, __m128d b) { return _mm_mul_pd(a, b); }
              static double one(double a, double b) { return a * b; } };
struct DivF { static __m128d vec(__m128d a, __m128d b) { return _mm_div_pd(a, b); }
              static double one(double a, double b) { return a / b; } };

// Works in steps of eight with a scalar tail: for n = 11 the first loop covers 0 to 7 and the
// second 8 to 10. The loads and stores are the unaligned forms, so x may start at any double.
template <class Op>
FloatVector f64_map(const double* x, std::size_t n, double s) {
  FloatVector out(n);
  double* o = out.data();
  const __m128d sv = _mm_set1_pd(s);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128d a0 = _mm_loadu_pd(x + i), a1 = _mm_loadu_pd(x + i + 2);
    __m128d a2 = _mm_loadu_pd(x + i + 4), a3 = _mm_loadu_pd(x + i + 6);
    _mm_storeu_pd(o + i, Op::vec(a0, sv));
    _mm_storeu_pd(o + i + 2, Op::vec(a1, sv));
    _mm_storeu_pd(o + i + 4, Op::vec(a2, sv));
    _mm_storeu_pd(o + i + 6, Op::vec(a3, sv));
  }
  for (; i < n; ++i) o[i] = Op::one(x[i], s);
  return out;
}

// -3.0 leaves 1.0 and is odd, 2.5 leaves 0.5 and is not. An infinity gives NaN, which equals
// nothing, so it is not odd either.
bool is_odd_integer(double v) { return std::fmod(std::fabs(v), 2.0) == 1.0; }

// Python's float power, with the special cases it settles itself before the
// C library's pow. False where Python raises or leaves the reals.
bool py_float_pow(double v, double w, double* out) {
  // The order of these tests matters. A zero exponent gives 1 even for a NaN base, so it comes
  // before the NaN tests, and a base of 1 gives 1 even for a NaN exponent.
  if (w == 0.0) { *out = 1.0; return true; }
  if (std::isnan(v)) { *out = v; return true; }
  if (std::isnan(w)) { *out = v == 1.0 ? 1.0 : w; return true; }
  if (std::isinf(w)) {
    double a = std::fabs(v);
    // With an infinite exponent the magnitude either grows without bound or shrinks to zero. For v
    // = 0.5 and w = -inf both comparisons are false, so they agree and the result is inf; for v =
    // 0.5 and w = +inf they differ and the result is 0.
    if (a == 1.0) *out = 1.0;
    else if ((w > 0.0) == (a > 1.0)) *out = std::fabs(w);
    else *out = 0.0;
    return true;
  }
  if (std::isinf(v)) {
    // The exponent is finite and not zero here. Only an odd one keeps the sign of the base: -inf
    // ** 3 is -inf, -inf ** 2 is inf and -inf ** -3 is -0.0.
    bool odd = is_odd_integer(w);
    if (w > 0.0) *out = odd ? v : std::fabs(v);
    else *out = odd ? std::copysign(0.0, v) : 0.0;
    return true;
  }
  // A zero base keeps its sign only under an odd exponent: -0.0 ** 3 is -0.0, while -0.0 ** 2 is
  // 0.0.
  if (v == 0.0) {
    if (w < 0.0) return false;  // ZeroDivisionError
    *out = is_odd_integer(w) ? v : 0.0;
    return true;
  }
  bool negate = false;
  if (v < 0.0) {
    if (w != std::floor(w)) return false;  // a complex result
    // From here on the base is positive and the sign is put back at the end: -2.0 ** 3.0 with a
    // negative base computes 8.0 and returns -8.0.
    v = -v;
    negate = is_odd_integer(w);
  }
  if (v == 1.0) { *out = negate ? -1.0 : 1.0; return true; }
  // errno must be cleared first, or a value left by an earlier call would be read as an error of
  // this pow.
  errno = 0;
  double r = std::pow(v, w);
  if (errno == 0) {
    // Infinite operands were settled above, so an infinite result can only be an overflow, even if
    // the library did not set errno.
    if (std::isinf(r)) errno = ERANGE;
  } else if (errno == ERANGE && r == 0.0) {
    errno = 0;  // underflow to zero is no error
  }
  if (errno != 0) {
    errno = 0;
    return false;  // OverflowError
  }
  *out = negate ? -r : r;
  return true;
}

// ---- integer helpers -------------------------------------------------------

bool sign_bit_set(__m128i v) { return _mm_movemask_pd(_mm_castsi128_pd(v)) != 0; }

// x + s (or x - s) on 2-lane vectors, with the overflow of every lane
// gathered in one flag.
template <bool Subtract>
std::optional<IntVector> i64_add_sub(std::span<const std::int64_t> x, std::int64_t s) {
  const std::size_t n = x.size();
  IntVector out(n);
  const __m128i sv = _mm_set1_epi64x(s);
  // The lanes wrap silently on overflow, so each step ORs its evidence into this vector. It is
  // tested once after the loop, which keeps the loop free of branches.
  __m128i overflow = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.data() + i));
    __m128i r;
    if constexpr (Subtract) {
      r = _mm_sub_epi64(a, sv);
      // A difference overflows exactly when a and s have different signs and the result does not
      // have the sign of a.
      overflow = _mm_or_si128(overflow, _mm_and_si128(_mm_xor_si128(a, sv), _mm_xor_si128(a, r)));
    } else {
      r = _mm_add_epi64(a, sv);
      // A sum overflows exactly when the result's sign differs from that of both operands: 2**63 -
      // 1 plus 1 wraps to -2**63, so both XORs have the top bit set.
      overflow = _mm_or_si128(overflow, _mm_and_si128(_mm_xor_si128(a, r), _mm_xor_si128(sv, r)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i), r);
  }
  if (sign_bit_set(overflow)) return std::nullopt;
  for (; i < n; ++i) {
    bool bad = Subtract ? __builtin_sub_overflow(x[i], s, &out[i]) : __builtin_add_overflow(x[i], s, &out[i]);
    if (bad) return std::nullopt;
  }
  return out;
}

// SSE2 has no 64-bit multiply, so this is an unrolled scalar loop. The builtin stores the wrapped
// product even when it reports overflow, and |= does not short-circuit, so every element is
// written and the verdict is taken once at the end.
std::optional<IntVector> i64_mul(std::span<const std::int64_t> x, std::int64_t s) {
  const std::size_t n = x.size();
  IntVector out(n);
  bool bad = false;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    bad |= __builtin_mul_overflow(x[i], s, &out[i]);
    bad |= __builtin_mul_overflow(x[i + 1], s, &out[i + 1]);
    bad |= __builtin_mul_overflow(x[i + 2], s, &out[i + 2]);
    bad |= __builtin_mul_overflow(x[i + 3], s, &out[i + 3]);
  }
  for (; i < n; ++i) bad |= __builtin_mul_overflow(x[i], s, &out[i]);
  if (bad) return std::nullopt;
  return out;
}

// C++ remainders take the sign of x, Python's take the sign of s, so a remainder of the wrong sign
// is moved by one s: -7 % 3 is first -1, then 2, and 7 % -3 is first 1, then -2. The caller must
// keep out s = 0 and s = -1.
std::int64_t floored_mod(std::int64_t x, std::int64_t s) {
  std::int64_t r = x % s;
  if (r != 0 && ((r < 0) != (s < 0))) r += s;
  return r;
}

std::optional<IntVector> i64_mod(std::span<const std::int64_t> x, std::int64_t s) {
  if (s == 0) return std::nullopt;
  const std::size_t n = x.size();
  // x % ±1 is 0 for every x; computing -2**63 % -1 would trap.
  if (s == 1 || s == -1) return IntVector(n, 0);
  IntVector out(n);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    out[i] = floored_mod(x[i], s);
    out[i + 1] = floored_mod(x[i + 1], s);
    out[i + 2] = floored_mod(x[i + 2], s);
    out[i + 3] = floored_mod(x[i + 3], s);
  }
  for (; i < n; ++i) out[i] = floored_mod(x[i], s);
  return out;
}

// Multiplies step by step and stops at the first overflow. The bases 0, 1 and -1 never outgrow the
// range, so they are answered up front; that leaves the loop at most 63 turns however large the
// exponent. exp must not be negative, which i64_pow_scalar checks.
std::optional<std::int64_t> exact_pow(std::int64_t base, std::int64_t exp) {
  if (exp == 0 || base == 1) return 1;
  if (base == 0) return 0;
  if (base == -1) return (exp & 1) ? -1 : 1;
  // |base| >= 2: any exponent of 64 or more leaves the range.
  if (exp >= 64) return std::nullopt;
  std::int64_t result = 1;
  for (std::int64_t k = 0; k < exp; ++k) {
    if (__builtin_mul_overflow(result, base, &result)) return std::nullopt;
  }
  return result;
}

// ---- comparisons: 16 per step, then 4, then one at a time ------------------

// Signed 64-bit a > b from 32-bit compares: the high halves decide unless
// they are equal, then the low halves compared without sign.
__m128i i64_gt(__m128i a, __m128i b) {
  // Flipping the top bit of each 32-bit half makes the signed compare order the low halves as
  // unsigned numbers; without it a low half of 0x80000000 would rank below 1.
  const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
  // The shuffles copy one half's verdict over its whole 64-bit lane, (3, 3, 1, 1) the high half's
  // and (2, 2, 0, 0) the low half's. The result is therefore all ones or all zeros per lane, as
  // join_masks and bit_not need.
  __m128i hi_gt = _mm_shuffle_epi32(_mm_cmpgt_epi32(a, b), _MM_SHUFFLE(3, 3, 1, 1));
  __m128i hi_eq = _mm_shuffle_epi32(_mm_cmpeq_epi32(a, b), _MM_SHUFFLE(3, 3, 1, 1));
  __m128i lo_gt = _mm_cmpgt_epi32(_mm_xor_si128(a, bias), _mm_xor_si128(b, bias));
  lo_gt = _mm_shuffle_epi32(lo_gt, _MM_SHUFFLE(2, 2, 0, 0));
  return _mm_or_si128(hi_gt, _mm_and_si128(hi_eq, lo_gt));
}

// SSE2 tests equality only on 32-bit halves. ANDing the result with its own halves swapped leaves
// a lane set only when both agree: 2**32 + 1 and 1 share the low half, yet the lane ends as zero.
__m128i i64_eq(__m128i a, __m128i b) {
  __m128i e = _mm_cmpeq_epi32(a, b);
  return _mm_and_si128(e, _mm_shuffle_epi32(e, _MM_SHUFFLE(2, 3, 0, 1)));
}

__m128i bit_not(__m128i v) { return _mm_xor_si128(v, _mm_set1_epi32(-1)); }

// Two 2-lane masks (all ones or zero per lane) as four 32-bit lanes.
__m128i join_masks(__m128i m0, __m128i m1) {
  // Both halves of a mask lane are equal, so one half of each is enough. The shuffle brings halves
  // 0 and 2 to the bottom, and the unpack puts m0's pair before m1's, which keeps the element
  // order.
  __m128i a = _mm_shuffle_epi32(m0, _MM_SHUFFLE(3, 1, 2, 0));
  __m128i b = _mm_shuffle_epi32(m1, _MM_SHUFFLE(3, 1, 2, 0));
  return _mm_unpacklo_epi64(a, b);
}

// The lane structs give compare_map the element type, the load, the splat and the cast of a
// compare result to integer bits, so one template serves integers and doubles.
struct IntLane {
  using T = std::int64_t;
  using Vec = __m128i;
  static Vec load(const T* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static Vec splat(T s) { return _mm_set1_epi64x(s); }
  static __m128i mask(Vec m) { return m; }
};
struct FloatLane {
  using T = double;
  using Vec = __m128d;
  static Vec load(const T* p) { return _mm_loadu_pd(p); }
  static Vec splat(T s) { return _mm_set1_pd(s); }
  static __m128i mask(Vec m) { return _mm_castpd_si128(m); }
};

// Narrows the lane masks to one byte per element. For n = 23 it takes one step of sixteen, one of
// four and three single elements.
template <class Lane, class Cmp>
MaskVector compare_map(std::span<const typename Lane::T> xs, typename Lane::T s) {
  const std::size_t n = xs.size();
  const typename Lane::T* x = xs.data();
  MaskVector out(n);
  std::uint8_t* o = out.data();
  const auto sv = Lane::splat(s);
  const __m128i one = _mm_set1_epi8(1);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i m[8];
    for (int k = 0; k < 8; ++k) m[k] = Lane::mask(Cmp::vec(Lane::load(x + i + 2 * k), sv));
    // Each mask value is -1 or 0, and the signed saturating packs keep both unchanged from 32 to
    // 16 to 8 bits. The final AND with 1 turns -1 into the mask's 1.
    __m128i w0 = _mm_packs_epi32(join_masks(m[0], m[1]), join_masks(m[2], m[3]));
    __m128i w1 = _mm_packs_epi32(join_masks(m[4], m[5]), join_masks(m[6], m[7]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_and_si128(_mm_packs_epi16(w0, w1), one));
  }
  for (; n - i > 3; i += 4) {
    __m128i q = join_masks(Lane::mask(Cmp::vec(Lane::load(x + i), sv)),
                           Lane::mask(Cmp::vec(Lane::load(x + i + 2), sv)));
    __m128i w = _mm_packs_epi32(q, q);
    // q was packed with itself, so the low 32 bits hold the four results in order and the rest
    // only repeats them. The memcpy writes just those four bytes, at any alignment.
    int bytes = _mm_cvtsi128_si32(_mm_and_si128(_mm_packs_epi16(w, w), one));
    std::memcpy(o + i, &bytes, 4);
  }
  for (; i < n; ++i) o[i] = Cmp::one(x[i], s) ? 1 : 0;
  return out;
}

struct LtI { static __m128i vec(__m128i a, __m128i b) { return i64_gt(b, a); }
             static bool one(std::int64_t a, std::int64_t b) { return a < b; } };
// Negating the opposite compare is right for integers only. With a NaN neither a > b nor a <= b
// holds, so the float structs use a separate instruction for each comparison.
struct LeI { static __m128i vec(__m128i a, __m128i b) { return bit_not(i64_gt(a, b)); }
             static bool one(std::int64_t a, std::int64_t b) { return a <= b; } };
struct GtI { static __m128i vec(__m128i a, __m128i b) { return i64_gt(a, b); }
             static bool one(std::int64_t a, std::int64_t b) { return a > b; } };
struct GeI { static __m128i vec(__m128i a, __m128i b) { return bit_not(i64_gt(b, a)); }
             static bool one(std::int64_t a, std::int64_t b) { return a >= b; } };
struct EqI { static __m128i vec(__m128i a, __m128i b) { return i64_eq(a, b); }
             static bool one(std::int64_t a, std::int64_t b) { return a == b; } };
struct NeI { static __m128i vec(__m128i a, __m128i b) { return bit_not(i64_eq(a, b)); }
             static bool one(std::int64_t a, std::int64_t b) { return a != b; } };

struct LtF { static __m128d vec(__m128d a, __m128d b) { return _mm_cmplt_pd(a, b); }
             static bool one(double a, double b) { return a < b; } };
struct LeF { static __m128d vec(__m128d a, __m128d b) { return _mm_cmple_pd(a, b); }
             static bool one(double a, double b) { return a <= b; } };
struct GtF { static __m128d vec(__m128d a, __m128d b) { return _mm_cmpgt_pd(a, b); }
             static bool one(double a, double b) { return a > b; } };
struct GeF { static __m128d vec(__m128d a, __m128d b) { return _mm_cmpge_pd(a, b); }
             static bool one(double a, double b) { return a >= b; } };
struct EqF { static __m128d vec(__m128d a, __m128d b) { return _mm_cmpeq_pd(a, b); }
             static bool one(double a, double b) { return a == b; } };
// Unordered not-equal: true when either side is NaN.
struct NeF { static __m128d vec(__m128d a, __m128d b) { return _mm_cmpneq_pd(a, b); }
             static bool one(double a, double b) { return !(a == b); } };

}  // namespace kernels_detail

using namespace kernels_detail;

std::optional<ArithOp> arith_op_from_text(std::string_view text) {
  if (text == "+") return ArithOp::Add;
  if (text == "-") return ArithOp::Sub;
  if (text == "*") return ArithOp::Mul;
  if (text == "/") return ArithOp::TrueDiv;
  if (text == "//") return ArithOp::FloorDiv;
  if (text == "%") return ArithOp::Mod;
  if (text == "**") return ArithOp::Pow;
  return std::nullopt;
}

std::optional<CompareOp> compare_op_from_text(std::string_view text) {
  if (text == "<") return CompareOp::Lt;
  if (text == "<=") return CompareOp::Le;
  if (text == ">") return CompareOp::Gt;
  if (text == ">=") return CompareOp::Ge;
  if (text == "==") return CompareOp::Eq;
  if (text == "!=") return CompareOp::Ne;
  return std::nullopt;
}

std::optional<IntVector> i64_arith_scalar(ArithOp op, std::span<const std::int64_t> x, std::int64_t s) {
  switch (op) {
    case ArithOp::Add: return i64_add_sub<false>(x, s);
    case ArithOp::Sub: return i64_add_sub<true>(x, s);
    case ArithOp::Mul: return i64_mul(x, s);
    case ArithOp::FloorDiv: return i64_floordiv_scalar(x, s);
    case ArithOp::Mod: return i64_mod(x, s);
    case ArithOp::Pow: return i64_pow_scalar(x, s);
    // A quotient of ints is a float in Python, which this integer result cannot carry.
    case ArithOp::TrueDiv: break;
  }
  return std::nullopt;
}

std::optional<FloatVector> i64_truediv_scalar(std::span<const std::int64_t> x, std::int64_t s) {
  auto exact = [](std::int64_t v) { return v >= -kMaxExactDoubleInt && v <= kMaxExactDoubleInt; };
  if (s == 0 || !exact(s)) return std::nullopt;
  FloatVector as_double(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // One operand beyond the limit declines the whole vector: 2**53 + 1 would already be rounded
    // to 2**53 before the division. With both operands exact, the single division rounds once, as
    // Python's does.
    if (!exact(x[i])) return std::nullopt;
    as_double[i] = static_cast<double>(x[i]);
  }
  return f64_map<DivF>(as_double.data(), as_double.size(), static_cast<double>(s));
}

std::optional<IntVector> i64_floordiv_scalar(std::span<const std::int64_t> x, std::int64_t s) {
  if (s == 0) return std::nullopt;
  IntVector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::int64_t v = x[i];
    // Division by -1 is handled apart because -2**63 / -1 does not fit and would trap; for other
    // values it is a plain negation.
    if (s == -1) {
      if (v == kI64Min) return std::nullopt;
      out[i] = -v;
      continue;
    }
    std::int64_t q = v / s;
    // C++ truncates toward zero, so an inexact quotient of operands with different signs is one
    // too high: -7 / 2 gives -3 and becomes -4, while -8 / 2 has no remainder and stays -4.
    if (v % s != 0 && ((v < 0) != (s < 0))) --q;
    out[i] = q;
  }
  return out;
}

std::optional<IntVector> i64_pow_scalar(std::span<const std::int64_t> x, std::int64_t s) {
  // Python answers a negative exponent with a float, as 2 ** -1 is 0.5.
  if (s < 0) return std::nullopt;
  IntVector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    auto p = exact_pow(x[i], s);
    if (!p) return std::nullopt;
    out[i] = *p;
  }
  return out;
}

std::optional<FloatVector> f64_arith_scalar(ArithOp op, std::span<const double> x, double s) {
  switch (op) {
    case ArithOp::Add: return f64_map<AddF>(x.data(), x.size(), s);
    case ArithOp::Sub: return f64_map<SubF>(x.data(), x.size(), s);
    case ArithOp::Mul: return f64_map<MulF>(x.data(), x.size(), s);
    case ArithOp::TrueDiv:
      // -0.0 also compares equal to 0.0, so both zeros decline here; the vector division would
      // give infinities or NaN where Python raises.
      if (s == 0.0) return std::nullopt;
      return f64_map<DivF>(x.data(), x.size(), s);
    case ArithOp::FloorDiv: {
      if (s == 0.0) return std::nullopt;
      FloatVector out(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) out[i] = ::brisel::arith::py_float_floordiv(x[i], s);
      return out;
    }
    case ArithOp::Mod: return f64_mod_scalar(x, s);
    case ArithOp::Pow: return f64_pow_scalar(x, s);
  }
  return std::nullopt;
}

std::optional<FloatVector> f64_mod_scalar(std::span<const double> x, double s) {
  if (s == 0.0) return std::nullopt;
  FloatVector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = ::brisel::arith::py_float_mod(x[i], s);
  return out;
}

std::optional<FloatVector> f64_pow_scalar(std::span<const double> x, double s) {
  FloatVector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // One failing element discards the powers already stored: [4.0, -8.0] with exponent 0.5
    // declines because of -8.0.
    if (!py_float_pow(x[i], s, &out[i])) return std::nullopt;
  }
  return out;
}

MaskVector i64_ne_scalar(std::span<const std::int64_t> x, std::int64_t s) { return compare_map<IntLane, NeI>(x, s); }
MaskVector f64_ne_scalar(std::span<const double> x, double s) { return compare_map<FloatLane, NeF>(x, s); }

MaskVector i64_compare_scalar(CompareOp op, std::span<const std::int64_t> x, std::int64_t s) {
  switch (op) {
    case CompareOp::Lt: return compare_map<IntLane, LtI>(x, s);
    case CompareOp::Le: return compare_map<IntLane, LeI>(x, s);
    case CompareOp::Gt: return compare_map<IntLane, GtI>(x, s);
    case CompareOp::Ge: return compare_map<IntLane, GeI>(x, s);
    case CompareOp::Eq: return compare_map<IntLane, EqI>(x, s);
    case CompareOp::Ne: return i64_ne_scalar(x, s);
  }
  // Every enumerator has returned above, so only a value outside the enum gets here, and it gets
  // an empty mask, not one of x's length.
  return {};
}

MaskVector f64_compare_scalar(CompareOp op, std::span<const double> x, double s) {
  switch (op) {
    case CompareOp::Lt: return compare_map<FloatLane, LtF>(x, s);
    case CompareOp::Le: return compare_map<FloatLane, LeF>(x, s);
    case CompareOp::Gt: return compare_map<FloatLane, GtF>(x, s);
    case CompareOp::Ge: return compare_map<FloatLane, GeF>(x, s);
    case CompareOp::Eq: return compare_map<FloatLane, EqF>(x, s);
    case CompareOp::Ne: return f64_ne_scalar(x, s);
  }
  return {};
}

}  // namespace brisel::kiln::core::broadcast
