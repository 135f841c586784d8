#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/value.h"

namespace brisel::value {
namespace {

std::string decimal(Value v) {
  if (v.is_int()) return std::to_string(v.as_int());
  char* s = mpz_get_str(nullptr, 10, bigint_mpz(v));
  std::string out(s);
  void (*free_fn)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &free_fn);
  free_fn(s, out.size() + 1);
  return out;
}

TEST(ValueWord, IntRangeEdgesAndWords) {
  struct Case {
    std::int64_t n;
    bool is_int;
  } cases[] = {
      {(1LL << 46) - 1, true}, {-(1LL << 46), true}, {1LL << 46, false}, {-(1LL << 46) - 1, false},
      {0, true}, {-1, true}, {INT64_MAX, false}, {INT64_MIN, false},
  };
  for (const Case& c : cases) {
    std::int64_t before = live_bigint_count();
    Value v = int_value_from_i64(c.n);
    EXPECT_EQ(v.is_int(), c.is_int) << c.n;
    EXPECT_EQ(v.is_bigint(), !c.is_int) << c.n;
    EXPECT_EQ(decimal(v), std::to_string(c.n));
    EXPECT_FALSE(v.is_float());
    box_release(v);
    EXPECT_EQ(live_bigint_count(), before);
  }
  // Base word | 47-bit payload: -1 is the all-ones payload under the Int tag.
  EXPECT_EQ(int_value_from_i64(-1).bits, 0x7FF87FFFFFFFFFFFull);
  EXPECT_EQ(int_value_from_i64(0).bits, 0x7FF8000000000000ull);
  EXPECT_EQ(Value::from_bits(0x7FF87FFFFFFFFFFFull).as_int(), -1);
  EXPECT_EQ(Value::from_bits(0x7FF8400000000000ull).as_int(), -(1LL << 46));
  // Bit 63 plays no part in tag tests.
  EXPECT_TRUE(Value::from_bits(0xFFF9000000000000ull).is_nil());
}

// The operators' Int paths on words: the exact result whenever it fits 47
// bits, a refusal (the general path's promotion) whenever it does not, and
// the order of two Ints kept by the shifted form.
TEST(ValueWord, IntWordArithmeticMatchesExactResults) {
  const std::int64_t top = (1LL << 46) - 1, bottom = -(1LL << 46);
  const std::int64_t operands[] = {0, 1, -1, 2, -2, 3, 12345, -98765, 1LL << 23, -(1LL << 23),
                                   top, top - 1, bottom, bottom + 1, top / 2, bottom / 2};
  for (std::int64_t x : operands) {
    for (std::int64_t y : operands) {
      const std::uint64_t a = Value::int47(x).bits, b = Value::int47(y).bits;
      const __int128 exact[] = {__int128{x} + y, __int128{x} - y, __int128{x} * y};
      bool (*const ops[])(std::uint64_t, std::uint64_t, std::uint64_t*) = {&add_int_words, &sub_int_words,
                                                                            &mul_int_words};
      for (int k = 0; k < 3; ++k) {
        std::uint64_t out = 0;
        const bool fits = exact[k] >= bottom && exact[k] <= top;
        ASSERT_EQ(ops[k](a, b, &out), fits) << x << " op" << k << " " << y;
        if (fits) {
          EXPECT_EQ(out, Value::int47(static_cast<std::int64_t>(exact[k])).bits) << x << " op" << k << " " << y;
        }
      }
      EXPECT_EQ(int_word_shifted(a) < int_word_shifted(b), x < y) << x << " " << y;
    }
  }
}

TEST(ValueWord, EveryBoxedNanBecomesTheCanonicalFloat) {
  const std::uint64_t nans[] = {0x7FF8000000000000ull, 0xFFF8000000000000ull, 0x7FFFFFFFFFFFFFFFull,
                                std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN()),
                                std::bit_cast<std::uint64_t>(std::nan(""))};
  for (std::uint64_t bits : nans) {
    Value v = Value::from_double(std::bit_cast<double>(bits));
    EXPECT_EQ(v.bits, kCanonicalNan) << std::hex << bits;
    EXPECT_TRUE(v.is_float());
    EXPECT_TRUE(std::isnan(v.as_double()));
  }
  // A NaN with bit 51 clear is already a float word and stays.
  EXPECT_EQ(Value::from_double(std::bit_cast<double>(0x7FF0000000000002ull)).bits, 0x7FF0000000000002ull);
  EXPECT_EQ(Value::from_double(-0.0).bits, 0x8000000000000000ull);
  EXPECT_EQ(Value::from_double(INFINITY).bits, 0x7FF0000000000000ull);
  // x86 produces the boxed-looking quiet NaN for inf - inf.
  volatile double inf = INFINITY;
  EXPECT_EQ(Value::from_double(inf - inf).bits, kCanonicalNan);
}

TEST(ValueWord, CloneAndTwoReleasesFreeTheBoxOnce) {
  std::int64_t bigs = live_bigint_count(), complexes = live_complex_count();
  Value big = int_value_from_i64(INT64_MAX);
  Value c = complex_value(1.0, 2.0);
  EXPECT_EQ(live_bigint_count(), bigs + 1);
  EXPECT_EQ(live_complex_count(), complexes + 1);
  for (Value v : {big, c}) {
    box_clone(v);
    box_release(v);
    box_release(v);  // a second free would be caught by the sanitizer build
  }
  EXPECT_EQ(live_bigint_count(), bigs);
  EXPECT_EQ(live_complex_count(), complexes);
}

TEST(ValueWord, IntegerResultsDemoteWhenTheyFit) {
  std::int64_t before = live_bigint_count();
  mpz_t z;
  mpz_init_set_str(z, "-70368744177664", 10);  // -2^46
  Value v = int_value_from_mpz(z);
  EXPECT_TRUE(v.is_int());
  EXPECT_EQ(v.as_int(), -(1LL << 46));
  mpz_init_set_str(z, "9223372036854775808", 10);  // 2^63
  v = int_value_from_mpz(z);
  ASSERT_TRUE(v.is_bigint());
  EXPECT_EQ(decimal(v), "9223372036854775808");
  box_release(v);
  EXPECT_EQ(live_bigint_count(), before);
}

double to_double(const char* decimal_text) {
  mpz_t z;
  mpz_init_set_str(z, decimal_text, 10);
  double d = mpz_to_double(z);
  mpz_clear(z);
  return d;
}

TEST(ValueWord, BigIntToDoubleRoundsToNearestEven) {
  // The hardware conversion of i64 rounds to nearest even: an exact oracle
  // for every width up to 64 bits.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::int64_t n = static_cast<std::int64_t>(rng()) >> (rng() % 40);
    mpz_t z;
    mpz_init_set_si(z, n);
    ASSERT_EQ(mpz_to_double(z), static_cast<double>(n)) << n;
    mpz_clear(z);
  }
  EXPECT_EQ(to_double("18014398509481987"), 18014398509481988.0);  // 2^54+3: up, not truncated
  EXPECT_EQ(to_double("9007199254740993"), 9007199254740992.0);    // tie to even
  EXPECT_EQ(to_double("-9007199254740995"), -9007199254740996.0);  // tie to even, negative
  // Beyond 64 bits: 2^80 + 2^27 + 1 lies just above a tie, so it rounds up.
  EXPECT_EQ(to_double("1208925819614629308923905"), std::ldexp(1.0, 80) + std::ldexp(1.0, 28));
  // The largest double, the tie above it (rounds to infinity) and beyond.
  EXPECT_EQ(to_double("179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368"),
            std::numeric_limits<double>::max());
  EXPECT_TRUE(std::isinf(to_double("179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792")));
}

}  // namespace
}  // namespace brisel::value
