// Text forms of value words and exception records, and the CFG switch's
// reading of its environment text.
#include <string>

#include <gmp.h>
#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_kiln/src/pipeline/cfg_switch.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_text.h"

namespace brisel::kiln::vm {
namespace {

TEST(ValueText, ImmediateWords) {
  struct Case {
    Value v;
    const char* text;
  };
  // A whole double prints without a fraction, so 2.0 and the integer 2 have the same text, and
  // 1e20 is written out in full digits with no exponent.
  const Case cases[] = {
      {Value::nil(), "nil"},
      {Value::int47(-1), "-1"},
      {Value::int47(0), "0"},
      {Value::from_double(2.0), "2"},
      {Value::from_double(0.5), "0.5"},
      {Value::from_double(-0.25), "-0.25"},
      {Value::from_double(1e20), "100000000000000000000"},
      {Value::from_double(0.0001), "0.0001"},
      {Value::from_double(__builtin_inf()), "inf"},
      {Value::from_double(-__builtin_inf()), "-inf"},
      {Value::from_double(__builtin_nan("")), "NaN"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::symbol(7), "sym#7"},
      {Value::pyobj(3), "pyobj#3"},
      {Value::struct_handle(4), "struct#4"},
      {Value::vmfunc(9), "vmfunc#9"},
      {Value::from_bits(value::kCanaryWord), "INVALID(canary)"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_value(c.v), c.text) << c.text;
}

TEST(ValueText, BoxedNumbers) {
  mpz_t z;
  mpz_init_set_str(z, "1000000000000000000000000000000", 10);
  // The value takes over the number's storage, so z is not cleared here; value_release gives it
  // back.
  Value big = value::bigint_value_adopt(z);
  EXPECT_EQ(display_value(big), "1000000000000000000000000000000n");
  value_release(big);

  Value c = value::complex_value(1.0, 2.0);
  const std::string text = display_value(c);
  EXPECT_EQ(text.rfind("\?\?\?(0x7ffc", 0), 0u) << text;
  EXPECT_EQ(text.back(), ')');
  // Six characters of prefix, 16 digits and the closing parenthesis: 23 in all.
  EXPECT_EQ(text.size(), std::string("\?\?\?(0x").size() + 16 + 1);
  value_release(c);
}

TEST(ValueText, ExceptionInfo) {
  std::string out;
  // The quotes inside the message come out escaped, and the mro keeps its order.
  debug_exception_info(out, {"E", "bad \"x\"", {"E", "Exception"}});
  EXPECT_EQ(out, R"(ExceptionInfo { type_name: "E", message: "bad \"x\"", mro: ["E", "Exception"] })");
  out.clear();
  debug_exception_info(out, {"E", "", {}});
  EXPECT_EQ(out, R"(ExceptionInfo { type_name: "E", message: "", mro: [] })");
}

TEST(CfgSwitch, OnlyTheThreeWordsSwitchItOn) {
  for (const char* on : {"1", "on", "true"}) EXPECT_TRUE(pipeline::cfg_switch_text_enables(on)) << on;
  // The match is exact: another case or a leading space is enough to leave the switch off.
  for (const char* off : {"TRUE", "yes", "", " on", "On", "0"}) {
    EXPECT_FALSE(pipeline::cfg_switch_text_enables(off)) << off;
  }
  // Null is what getenv gives for a variable that is not set, and it counts as off.
  EXPECT_FALSE(pipeline::cfg_switch_text_enables(nullptr));
}

}  // namespace
}  // namespace brisel::kiln::vm
