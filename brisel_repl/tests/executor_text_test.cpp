// The texts the executor builds without running anything: floats as results
// show them, and the caret report of a syntax error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "brisel_repl/src/executor/result_display.h"
#include "brisel_repl/src/executor/syntax_report.h"

namespace brisel::repl {
namespace {

TEST(ResultDisplay, FloatsWithoutExponents) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {9999999999.0, "9999999999.0"},
      {1e10, "10000000000"},
      {1e20, "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.x), c.text) << c.text;
}

TEST(SyntaxReport, CaretUnderTheColumnWithTheLinesAround) {
  EXPECT_EQ(caret_report("Syntax error", "a = = 1", 0, 4),
            "Syntax error at line 1, column 5\n"
            "    1 | a = = 1\n"
            "      |     ^\n");
  // A carriage return before a line feed is no part of the line; the
  // report stops at the last line.
  EXPECT_EQ(caret_report("Missing '}'", "one\r\ntwo\r\nthree\nfour", 2, 0),
            "Missing '}' at line 3, column 1\n"
            "    2 | two\n"
            "    3 | three\n"
            "      | ^\n"
            "    4 | four\n");
  EXPECT_EQ(caret_report("Syntax error", "x\ny (", 1, 3),
            "Syntax error at line 2, column 4\n"
            "    1 | x\n"
            "    2 | y (\n"
            "      |    ^\n");
}

}  // namespace
}  // namespace brisel::repl
