// Arithmetic on VM value words: + - * / and numeric equality without Python,
// and the check of a value against a primitive parameter annotation.
//
// Integers stay in machine words while the exact result fits 47 bits and go
// through GMP otherwise; every integer result is Int when it fits and BigInt
// when it does not, every float result is NaN-canonicalised. Operands are
// borrowed: nothing here takes or drops a reference of its inputs.
#pragma once

#include <cstdint>
#include <string>

#include "brisel_core/src/value/value.h"

namespace brisel::arith {

using value::Value;

struct ArithOutcome {
  // NoMemory: an integer result that the memory left cannot hold.
  enum class Kind : std::uint8_t { Value, TypeError, ZeroDivision, NoMemory };
  Kind kind = Kind::Value;
  // The result for Kind::Value; owns a new box when BigInt or Complex.
  Value value;
  // For the failures (static text).
  const char* message = nullptr;

  bool ok() const { return kind == Kind::Value; }
};

ArithOutcome arith_add(Value a, Value b);
ArithOutcome arith_sub(Value a, Value b);
ArithOutcome arith_mul(Value a, Value b);
// True division: never an integer; a zero divisor is "division by zero".
ArithOutcome arith_truediv(Value a, Value b);

// Float `//` and `%` as Python computes them: the remainder is fmod's, moved
// by the divisor when its sign differs from the divisor's (a zero takes the
// divisor's sign), and the quotient is (x - remainder) / y snapped to the
// nearest integer. This departs from the textbook a - b * floor(a / b),
// which loses what the rounded quotient cannot hold: 1e18 % 7 is 1.0 (not
// 0.0), 3.0 % inf is 3.0 (not nan), 1 // 0.1 is 9.0 (not 10.0). Both
// interpreter loops, constant folding and the broadcast kernels compute
// through these two; the JIT leaves float floor division and modulo to
// the interpreter. The divisor is not zero.
double py_float_floordiv(double x, double y);
double py_float_mod(double x, double y);

// The integer operations of the interpreters' integer path.
enum class WideOp : std::uint8_t { Add, Sub, Mul, FloorDiv, Mod };
// `op` of two integer words (Int or BigInt), exact: the result (an Int when
// it fits 47 bits, else a new BigInt) in *out. Operands that fit 64 bits are
// computed in machine words (a 128-bit result where a sum, difference or
// product needs it); others through GMP, read where they lie, the result
// computed straight into its box. False, with nothing made, when an operand
// is not an integer or the divisor is zero: the caller's general path
// decides (and raises); so does a result the memory left cannot hold
// (bigint_room). FloorDiv and Mod round toward negative infinity.
bool int_binary(WideOp op, Value a, Value b, Value* out);
// int_binary of operands the caller hands over: on success both are taken,
// each released, or its box reused for the result where the operand holds
// its only reference (a temporary of the stack: `x * 3 + 1` computes the sum
// in the product's box). On failure nothing is taken.
bool int_binary_taking(WideOp op, Value a, Value b, Value* out);
// int_binary's result as a word, kNoValue where it makes none: for the
// interpreter loops, whose registers a result in memory would cost.
std::uint64_t int_binary_word(WideOp op, Value a, Value b);

// (x * y) mod d rounding toward negative infinity, the product exact in 128
// bits (d != 0): `a * b % m` in one step where the product leaves the Int
// range but the remainder, below |d|, does not.
inline std::int64_t mul_mod_i64(std::int64_t x, std::int64_t y, std::int64_t d) {
  const __int128 p = static_cast<__int128>(x) * y;
#if defined(__x86_64__)
  // |p| mod |d| in two 64-bit divisions, the high word's first so that the
  // second quotient fits 64 bits: the library's 128-bit modulo costs some
  // thirty instructions more.
  const unsigned __int128 m = p < 0 ? -static_cast<unsigned __int128>(p) : static_cast<unsigned __int128>(p);
  const std::uint64_t dm = d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  const std::uint64_t hi = static_cast<std::uint64_t>(m >> 64) % dm;
  std::uint64_t q, rem;
  __asm__("divq %4" : "=a"(q), "=d"(rem) : "a"(static_cast<std::uint64_t>(m)), "d"(hi), "rm"(dm));
  (void)q;
  auto r = p < 0 ? -static_cast<std::int64_t>(rem) : static_cast<std::int64_t>(rem);
#else
  auto r = static_cast<std::int64_t>(p % d);
#endif
  if (r != 0 && ((r < 0) != (d < 0))) r += d;
  return r;
}

// 1 equal, 0 not equal, 2 not decided here (the caller asks elsewhere).
std::uint8_t numeric_eq(Value a, Value b);

// Kinds of primitive annotations: 0 int, 1 float, 2 str, 3 bool, 4 None,
// 5 list, 6 dict, 7 set, 8 tuple.
struct TypedValue {
  bool ok = true;
  Value value;        // the value, possibly converted, when ok
  std::string error;  // the type error text otherwise
};

// The words check_typed_value accepts as they are without a closer look: an
// int, float, bool or None word for its own kind. Inline, so that the common
// passing check of a typed field or parameter costs no call.
inline bool typed_value_is_exact(Value v, std::uint8_t kind) {
  switch (kind) {
    case 0: return v.is_int();
    case 1: return v.is_float();
    case 3: return v.is_bool();
    case 4: return v.is_nil();
    default: return false;
  }
}

// Takes the value over. On success the result owns what the value owned (a
// BigInt converted to float is released); on failure the value stays with the
// caller, untouched.
TypedValue check_typed_value(Value value, std::uint8_t kind);
// "typed parameter expects '{}' but got '{}'".
std::string typed_value_mismatch(std::uint8_t kind, Value value);

// The Python side classifies PyObj handles for the str, list, dict, set
// (frozenset excluded) and tuple kinds, subclasses included; brisel_core knows
// nothing of Python. Installed with the object table.
enum PyTypeBits : std::uint32_t {
  kPyTypeStr = 1,
  kPyTypeList = 2,
  kPyTypeDict = 4,
  kPyTypeSet = 8,
  kPyTypeTuple = 16,
};
using PyObjTypeProbe = std::uint32_t (*)(std::uint32_t handle);
void set_pyobj_type_probe(PyObjTypeProbe probe);

}  // namespace brisel::arith
