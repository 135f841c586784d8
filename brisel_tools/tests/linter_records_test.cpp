// Lint findings: their text, the severities of the code table and the
// position order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/linter/codes.h"
#include "brisel_tools/src/linter/diagnostic.h"

namespace brisel::tools {
namespace {

TEST(LintRecords, TextShowsPointOrRange) {
  Diagnostic d = make_diagnostic("W101", "Trailing whitespace", 3, 5);
  EXPECT_EQ(d.severity, Severity::Warning);
  EXPECT_EQ(diagnostic_text(d), "3:5: warning [W101]: Trailing whitespace");
  d.end_line = 4;
  EXPECT_EQ(diagnostic_text(d), "3:5: warning [W101]: Trailing whitespace");  // both ends or none
  d.end_column = 2;
  EXPECT_EQ(diagnostic_text(d), "3:5-4:2: warning [W101]: Trailing whitespace");
  EXPECT_EQ(severity_name(Severity::Hint), "HINT");
  EXPECT_EQ(severity_word(Severity::Info), "info");
}

TEST(LintRecords, CodeTableGivesSeverities) {
  EXPECT_EQ(lint_codes().size(), 29u);
  const struct {
    const char* code;
    Severity severity;
  } cases[] = {{"E100", Severity::Error}, {"W102", Severity::Info}, {"W303", Severity::Info},
               {"W313", Severity::Hint},  {"I203", Severity::Hint}, {"W401", Severity::Warning}};
  for (const auto& c : cases) EXPECT_EQ(make_diagnostic(c.code, "m", 1, 1).severity, c.severity) << c.code;
  EXPECT_FALSE(find_lint_code("w101"));
  EXPECT_EQ(find_lint_code("E200")->setting, "check_semantic and check_names");
}

// Both sort paths (a few findings and more than twenty) order by line, then
// column, and keep findings at one position in the order they came.
TEST(LintRecords, SortIsStableByPosition) {
  for (std::size_t n : {6u, 60u}) {
    Findings ds;
    for (std::size_t i = 0; i < n; ++i) {
      ds.push_back(make_diagnostic("W101", std::to_string(i), (n - i) % 3 + 1, i % 2 + 1));
    }
    sort_by_position(ds);
    for (std::size_t i = 1; i < n; ++i) {
      const Diagnostic& a = ds[i - 1];
      const Diagnostic& b = ds[i];
      ASSERT_TRUE(a.line < b.line || (a.line == b.line && a.column <= b.column)) << n << " at " << i;
      if (a.line == b.line && a.column == b.column) {
        EXPECT_LT(std::stoul(a.message), std::stoul(b.message)) << n << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace brisel::tools
