/*
 * Checks two small texts: the parting line chosen from a nanosecond count and a flag, and a
 * duration written with a unit. Both take the time as an argument, so fixed inputs give fixed
 * answers. The one call without a time can only be checked for a non-empty result.
 */
#include <gtest/gtest.h>

#include <string>

#include "brisel_repl/src/app/duration_text.h"
#include "brisel_repl/src/app/exit_quip.h"

namespace brisel::repl {
namespace {

TEST(ExitQuip, PickedByTheNanoseconds) {
  EXPECT_EQ(exit_quip_at(1'234'500, false), "nothing follows.");
  EXPECT_EQ(exit_quip_at(1'234'500, true), "nothing follows.");
  EXPECT_EQ(exit_quip_at(1'234'567, false), "output committed.");
  EXPECT_EQ(exit_quip_at(1'234'567, true), "rollback failed.");
  EXPECT_EQ(exit_quip_at(0, true), "this was an exit.");
  EXPECT_EQ(exit_quip_at(999'999'999, false), "computation satisfied.");  // 999999999 mod 41 = 36
  EXPECT_EQ(exit_quip_at(38, true), "abort complete.");
  EXPECT_FALSE(exit_quip(true).empty());
}

// Seconds are the largest unit, so an hour stays 3600s. Fractions keep their digits but no
// trailing zeros: 1500 gives 1.5.
TEST(DurationText, Table) {
  struct Case {
    std::uint64_t ns;
    const char* text;
  } cases[] = {
      {0, "0ns"},
      {250, "250ns"},
      {999, "999ns"},
      {1'000, "1\xc2\xb5s"},
      {3'000, "3\xc2\xb5s"},
      {1'500, "1.5\xc2\xb5s"},
      {12'345'678, "12.345678ms"},
      {1'000'000, "1ms"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {3'600'000'000'000, "3600s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(duration_text(c.ns), c.text);
  }
}

}  // namespace
}  // namespace brisel::repl
