// The clock and name texts of diagnostic reports, at dates the tests of the
// module functions cannot reach through the real clock.
#include <cstdint>

#include <gtest/gtest.h>

#include "brisel_kiln/src/weird_log/weird_report.h"

namespace brisel::kiln::weird_log {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(WeirdReportTest, TimestampsInUtc) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000+00:00"},
      {-5 * kSecond, "1970-01-01T00:00:00.000000+00:00"},  // before 1970 counts as 1970
      {951782400 * kSecond + 999'999, "2000-02-29T00:00:00.000999+00:00"},
      {1709251199 * kSecond + 123'456'789, "2024-02-29T23:59:59.123456+00:00"},
      {1798239600 * kSecond, "2026-12-25T23:00:00.000000+00:00"},
      {4107542400 * kSecond, "2100-03-01T00:00:00.000000+00:00"},  // 2100 has no 29 February
  };
  for (const Case& c : cases) EXPECT_EQ(timestamp_text(c.nanos), c.text) << c.nanos;
}

TEST(WeirdReportTest, FileNamesAndSuffixes) {
  EXPECT_EQ(report_file_name("2026-12-14T23:09:28.051234+00:00", "a3f09c"), "weird_20261214_230928_a3f09c.json");
  EXPECT_EQ(report_file_name("12:34", "000000"), "weird_1234_000000.json");
  const unsigned char bytes[3] = {0x00, 0xab, 0x0f};
  EXPECT_EQ(suffix_of_bytes(bytes), "00ab0f");
  EXPECT_EQ(suffix_of_nanos(0x1234567), "234567");
  EXPECT_EQ(suffix_of_nanos(5), "000005");
}

}  // namespace
}  // namespace brisel::kiln::weird_log
