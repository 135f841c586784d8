/*
 * These tests pin down the arithmetic layer: the operators, numeric equality, conversion of typed
 * parameters, and the integer path with its borrowing and its operand-taking form. Most of them
 * run a table of cases and compare results as text, so that a wrong kind (Int instead of BigInt)
 * fails just like a wrong number. The fixture compares the counts of live BigInt and complex boxes
 * before and after each test. Every box a test builds must therefore be released by it or handed
 * to a call that takes it, exactly once.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/arith/arith.h"
#include "brisel_core/src/value/boxes.h"

namespace brisel::arith {
namespace {

using value::Value;

Value I(std::int64_t n) { return value::int_value_from_i64(n); }
Value F(double d) { return Value::from_double(d); }
Value C(double re, double im) { return value::complex_value(re, im); }
// The text must be a valid base-10 number, as the result of the parse is not checked. The helper
// does not clear z and relies on int_value_from_mpz to take it over.
Value Big(const char* decimal) {
  mpz_t z;
  mpz_init_set_str(z, decimal, 10);
  return value::int_value_from_mpz(z);
}

std::string show(Value v) {
  if (v.is_int()) return "Int " + std::to_string(v.as_int());
  if (v.is_bigint()) {
    // mpz_get_str does not check the size of the buffer. 700 bytes hold a sign, 698 digits and the
    // terminator; the longest number built in these tests has 611 digits.
    char buf[700];
    mpz_get_str(buf, 10, value::bigint_mpz(v));
    return std::string("BigInt ") + buf;
  }
  if (v.is_float()) {
    char buf[64];
    // 17 significant digits tell any two finite doubles apart, and %g drops trailing zeros, which
    // is why 4 / 2 is expected as "Float 2".
    std::snprintf(buf, sizeof buf, "Float %.17g", v.as_double());
    return buf;
  }
  if (v.is_complex()) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Complex %g%+gj", value::complex_box(v)->re, value::complex_box(v)->im);
    return buf;
  }
  return "other";
}

// Consumes a successful outcome: the value is released once its text is made, so r.value must not
// be used afterwards.
std::string outcome(const ArithOutcome& r) {
  if (!r.ok()) return std::string(r.kind == ArithOutcome::Kind::ZeroDivision ? "ZeroDivision: " : "TypeError: ") +
                      r.message;
  std::string s = show(r.value);
  value::box_release(r.value);
  return s;
}

class ArithTest : public ::testing::Test {
 protected:
  // The counts are compared with those at the start, not with zero, so boxes that live outside the
  // test do not disturb it.
  void SetUp() override { bigs_ = value::live_bigint_count(), complexes_ = value::live_complex_count(); }
  // Operands are borrowed and results are owned: nothing may leak.
  void TearDown() override {
    EXPECT_EQ(value::live_bigint_count(), bigs_);
    EXPECT_EQ(value::live_complex_count(), complexes_);
  }
  std::int64_t bigs_ = 0, complexes_ = 0;
};

TEST_F(ArithTest, OperatorsPromoteDemoteAndMix) {
  // The largest plain Int is 2^46 - 1 and the smallest is -(2^46). Adding 1 to top must give a
  // BigInt, and taking 1 from 2^46 must come back as an Int.
  const std::int64_t top = (1LL << 46) - 1;
  struct Case {
    ArithOutcome (*op)(Value, Value);
    Value a, b;
    const char* expected;
  } cases[] = {
      {arith_add, I(top), I(1), "BigInt 70368744177664"},
      {arith_sub, Big("70368744177664"), I(1), "Int 70368744177663"},
      {arith_sub, I(-(1LL << 46)), I(1), "BigInt -70368744177665"},
      {arith_mul, I(1LL << 32), I(1LL << 32), "BigInt 18446744073709551616"},
      {arith_mul, I(1LL << 23), I(1LL << 23), "BigInt 70368744177664"},
      {arith_mul, I(-(1LL << 46)), I(1), "Int -70368744177664"},
      {arith_sub, Big("18446744073709551616"), Big("18446744073709551616"), "Int 0"},
      {arith_add, Big("18446744073709551617"), F(0.5), "Float 1.8446744073709552e+19"},
      {arith_sub, I(3), F(0.5), "Float 2.5"},
      {arith_truediv, I(1), I(2), "Float 0.5"},
      {arith_truediv, I(4), I(2), "Float 2"},
      {arith_truediv, I(1), I(0), "ZeroDivision: division by zero"},
      {arith_truediv, F(1.0), F(0.0), "ZeroDivision: division by zero"},
      {arith_truediv, I(1), F(-0.0), "ZeroDivision: division by zero"},
      {arith_truediv, F(0.0), F(0.0), "ZeroDivision: division by zero"},
      {arith_truediv, C(1, 2), I(0), "ZeroDivision: division by zero"},
      {arith_mul, C(1, 2), C(3, 4), "Complex -5+10j"},
      {arith_sub, C(1, 2), I(1), "Complex 0+2j"},
      {arith_sub, I(2), C(1, 1), "Complex 1-1j"},
      {arith_truediv, C(1, 2), C(1, 2), "Complex 1+0j"},
      {arith_add, I(1), Value::boolean(true), "TypeError: unsupported operand types for +"},
      {arith_mul, Value::nil(), I(2), "TypeError: unsupported operand types for *"},
      {arith_sub, C(1, 1), Value::nil(), "TypeError: unsupported operand types for -"},
      {arith_truediv, Value::symbol(1), I(2), "TypeError: unsupported operand types for /"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.op(c.a, c.b)), c.expected) << show(c.a) << " , " << show(c.b);
  // Operands are released only after all checks, since a failing check still prints them. The loop
  // passes plain values to box_release as well as boxes.
  for (const Case& c : cases) {
    value::box_release(c.a);
    value::box_release(c.b);
  }
}

TEST_F(ArithTest, FloatResultsAreCanonicalNan) {
  ArithOutcome r = arith_sub(F(INFINITY), F(INFINITY));
  ASSERT_TRUE(r.ok());
  // The bits are compared because a NaN is unequal even to itself, and a comparison of doubles
  // could not tell one NaN pattern from another.
  EXPECT_EQ(r.value.bits, value::kCanonicalNan);
  r = arith_mul(F(INFINITY), I(0));
  EXPECT_EQ(r.value.bits, value::kCanonicalNan);
}

TEST_F(ArithTest, NumericEquality) {
  Value big = Big("9223372036854775808");
  Value big2 = Big("9223372036854775808");
  Value c20 = C(2, 0), c21 = C(2, 1);
  // The answer has three values: 1 for equal, 0 for unequal, and 2 for the rows that pair a BigInt
  // with a float, a bool with an int or a pyobj with an int. The 2 comes even where the numbers
  // agree, as with 2^63 on both sides, so reading the result as a plain truth value would take it
  // for equality.
  struct Case {
    Value a, b;
    int expected;
  } cases[] = {
      {I(1), F(1.0), 1},         {F(1.0), I(1), 1},       {c20, I(2), 1},
      {I(2), c20, 1},            {c21, F(2.0), 0},        {Value::nil(), I(0), 0},
      {Value::nil(), Value::nil(), 1},                     {big, F(9.2233720368547758e18), 2},
      {Value::boolean(true), I(1), 2},                     {big, big2, 1},
      {big, I(5), 0},            {F(NAN), F(NAN), 0},     {F(0.0), F(-0.0), 1},
      {Value::boolean(false), Value::boolean(false), 1},   {Value::pyobj(1), I(1), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(numeric_eq(c.a, c.b), c.expected) << show(c.a) << " == " << show(c.b);
  // These boxes are released by name, because big stands in three rows and c20 in two; releasing
  // row by row would release them more than once.
  for (Value v : {big, big2, c20, c21}) value::box_release(v);
}

TEST_F(ArithTest, TypedValuesConvertOrReportTheMismatch) {
  // The second argument is a PrimitiveKind number: 0 asks for an int, 1 for a float. A bool is
  // accepted for both.
  TypedValue r = check_typed_value(Value::boolean(true), 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, I(1));
  r = check_typed_value(I(3), 1);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value.bits, F(3.0).bits);
  r = check_typed_value(Value::boolean(false), 1);
  EXPECT_EQ(r.value.bits, F(0.0).bits);

  // A BigInt handed to a float parameter is converted and released.
  std::int64_t before = value::live_bigint_count();
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53. The count was
  // taken before Big ran, so an equal count afterwards shows that the box is gone.
  r = check_typed_value(Big("9007199254740993"), 1);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value.as_double(), 9007199254740992.0);
  EXPECT_EQ(value::live_bigint_count(), before);

  std::string huge = "1" + std::string(610, '0');  // about 2**2026
  Value too_big = Big(huge.c_str());
  r = check_typed_value(too_big, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "int too large to convert to float");
  value::box_release(too_big);  // the failed check left it with us

  // The last row asks for kind 9, one past the last kind, and expects "?" in the message.
  struct Mismatch {
    Value v;
    std::uint8_t kind;
    const char* text;
  } mismatches[] = {
      {I(5), 2, "typed parameter expects 'str' but got 'int'"},
      {F(1.5), 0, "typed parameter expects 'int' but got 'float'"},
      {Value::nil(), 3, "typed parameter expects 'bool' but got 'None'"},
      {Value::boolean(true), 4, "typed parameter expects 'None' but got 'bool'"},
      {Value::vmfunc(2), 5, "typed parameter expects 'list' but got 'value'"},
      {I(1), 9, "typed parameter expects '?' but got 'int'"},
  };
  for (const Mismatch& m : mismatches) {
    r = check_typed_value(m.v, m.kind);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, m.text);
  }
  // Without a Python object there is no set or tuple.
  EXPECT_EQ(check_typed_value(Value::nil(), 7).error, "typed parameter expects 'set' but got 'None'");
  EXPECT_EQ(check_typed_value(I(1), 8).error, "typed parameter expects 'tuple' but got 'int'");
}

// The integer path of the interpreters: machine words up to 64 bits with
// 128-bit results, GMP past them, every result under the Int/BigInt rule,
// a zero divisor left to the caller, and the fused product's remainder.
TEST_F(ArithTest, IntegerPathKeepsPythonResults) {
  const std::int64_t lo = INT64_MIN, hi = INT64_MAX;
  // INT64_MIN divided by -1 overflows 64-bit division in C++, for the quotient and the remainder
  // alike, yet the rows expect 2^63 and 0. Division rounds down and the remainder takes the
  // divisor's sign: -(2^50) by 3 gives -375299968947542 and 2, and 2^50 mod -3 is -2.
  struct Case {
    WideOp op;
    Value a, b;
    const char* expected;
  } cases[] = {
      {WideOp::Add, I(hi), I(1), "BigInt 9223372036854775808"},
      {WideOp::Sub, I(lo), I(1), "BigInt -9223372036854775809"},
      {WideOp::Mul, I(hi), I(hi), "BigInt 85070591730234615847396907784232501249"},
      {WideOp::Mul, I(lo), I(lo), "BigInt 85070591730234615865843651857942052864"},
      {WideOp::Mul, I(lo), I(-1), "BigInt 9223372036854775808"},
      {WideOp::FloorDiv, I(lo), I(-1), "BigInt 9223372036854775808"},
      {WideOp::Mod, I(lo), I(-1), "Int 0"},
      {WideOp::FloorDiv, I(-(1LL << 50)), I(3), "BigInt -375299968947542"},
      {WideOp::Mod, I(-(1LL << 50)), I(3), "Int 2"},
      {WideOp::Mod, I(1LL << 50), I(-3), "Int -2"},
      {WideOp::FloorDiv, I(1LL << 50), I(-(1LL << 49)), "Int -2"},
      {WideOp::Sub, I(1LL << 47), I(1LL << 47), "Int 0"},
      {WideOp::Add, Big("18446744073709551616"), I(-1), "BigInt 18446744073709551615"},
      {WideOp::Sub, Big("18446744073709551616"), Big("18446744073709551615"), "Int 1"},
      {WideOp::Mod, Big("-18446744073709551617"), I(7), "Int 4"},
      {WideOp::FloorDiv, Big("-18446744073709551617"), Big("18446744073709551616"), "Int -2"},
      {WideOp::Mul, Big("-18446744073709551616"), I(0), "Int 0"},
      {WideOp::Mod, I(5), I(0), "none"},
      {WideOp::FloorDiv, Big("18446744073709551616"), I(0), "none"},
      {WideOp::Add, I(1), F(1.0), "none"},
  };
  for (const Case& c : cases) {
    Value r;
    // r is read and released only when int_binary returns true; "none" stands for false, which a
    // zero divisor and a float operand both give.
    const std::string got = int_binary(c.op, c.a, c.b, &r) ? show(r) : "none";
    EXPECT_EQ(got, c.expected) << show(c.a) << " , " << show(c.b);
    if (got != "none") value::box_release(r);
    value::box_release(c.a);
    value::box_release(c.b);
  }
  // The remainder is that of the full product, which can need far more than 64 bits. 2^92 mod 7 is
  // 4, since 2^3 leaves 1 and 92 = 3 * 30 + 2; negating the product gives 7 - 4 = 3, and negating
  // the divisor gives 4 - 7 = -3.
  struct ModCase {
    std::int64_t x, y, d, expected;
  } mods[] = {
      {1LL << 46, 1LL << 46, 7, 4},  // 2^92 mod 7
      {-(1LL << 46), 1LL << 46, 7, 3},
      {1LL << 46, 1LL << 46, -7, -3},
      {-(1LL << 46), (1LL << 46) - 1, -(1LL << 46), 0},
      {12345678901, 98765432109, 1000003, 127402},
      {-12345678901, 98765432109, 1000003, 872601},
      {hi, hi, hi, 0},
      {lo, lo, -1, 0},
      {lo, lo, lo, 0},
  };
  for (const ModCase& m : mods) EXPECT_EQ(mul_mod_i64(m.x, m.y, m.d), m.expected) << m.x << " " << m.y << " " << m.d;
}

// Handed-over operands: a box held once may take the result, a box held
// elsewhere too keeps its value, and a zero divisor takes nothing.
TEST_F(ArithTest, IntegerPathTakingOperandsReusesOnlySoleBoxes) {
  Value shared = Big("18446744073709551616");
  value::box_clone(shared);  // a second holder
  Value r;
  // The call uses up one of the two holds on shared, so the box stays alive with its old value and
  // one hold is left for the release at the end.
  ASSERT_TRUE(int_binary_taking(WideOp::Mul, shared, I(3), &r));
  EXPECT_EQ(show(r), "BigInt 55340232221128654848");
  EXPECT_EQ(show(shared), "BigInt 18446744073709551616");
  // r is operand and result at once. Its old box is handed over by the call, so overwriting r
  // loses nothing, and releasing it first would give it up twice.
  ASSERT_TRUE(int_binary_taking(WideOp::Add, r, I(1), &r));  // the product's box holds the sum
  EXPECT_EQ(show(r), "BigInt 55340232221128654849");
  // Both operands are boxes and the result is a plain Int, so the call has to give up both; one
  // left over would show in the fixture's count.
  ASSERT_TRUE(int_binary_taking(WideOp::Sub, r, Big("55340232221128654848"), &r));
  EXPECT_EQ(show(r), "Int 1");
  Value wide = I(1LL << 50);
  ASSERT_TRUE(int_binary_taking(WideOp::Mul, wide, I(1LL << 40), &wide));
  EXPECT_EQ(show(wide), "BigInt 1237940039285380274899124224");
  // 2^90 / 2^40 = 2^50 fits a machine word but lies above 2^46 - 1, so the result is still a
  // BigInt.
  ASSERT_TRUE(int_binary_taking(WideOp::FloorDiv, wide, I(1LL << 40), &wide));
  EXPECT_EQ(show(wide), "BigInt 1125899906842624");
  // The quotient 2^50 / -(2^49 + 1) rounds down to -2, which leaves 2^50 - (2^50 + 2) = -2.
  ASSERT_TRUE(int_binary_taking(WideOp::Mod, wide, I(-(1LL << 49) - 1), &wide));
  EXPECT_EQ(show(wide), "Int -2");
  Value kept = Big("-18446744073709551617");
  EXPECT_FALSE(int_binary_taking(WideOp::Mod, kept, I(0), &r));
  EXPECT_EQ(show(kept), "BigInt -18446744073709551617");
  // The refused call left kept with the test. r and wide were last seen as plain Ints, so these
  // two are the only boxes left to release.
  value::box_release(kept);
  value::box_release(shared);
}

}  // namespace
}  // namespace brisel::arith
