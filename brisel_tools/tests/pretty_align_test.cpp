// The text passes after the layout: arrow and comment alignment, clean-up.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/pretty/align.h"

namespace brisel::tools::pretty {
namespace {

TEST(PrettyAlign, FindArrowSkipsStringsBracketsAndComments) {
  struct Case {
    const char* line;
    std::optional<std::size_t> arrow;
  } cases[] = {
      {"1 => x", 2},
      {"(a => b) => c", 9},
      {"[a => b] => c", 9},
      {"{a => b}", 3},  // braces are no brackets
      {"\"=>\" => x", 5},
      {"'=>' => x", 5},
      {"\"a\\\"=>\" => x", 8},
      {"x # => y", std::nullopt},
      {"a = b", std::nullopt},
      {"a ) => b", 4},  // depth never below 0
  };
  for (const Case& c : cases) EXPECT_EQ(find_arrow(c.line), c.arrow) << c.line;
}

// Output lines 1..3 come from source rows 1..3 (row 0 is the "match" line).
std::string align_arms(const std::string& out, const std::string& source) {
  return align_text(out, {0, 1, 2, 3, 4}, source);
}

TEST(PrettyAlign, ArrowsAlignWhereTheSourceAlignedTheFirstTwo) {
  const std::string out = "match x {\n    1 => a\n    22 => b\n    333 => c\n}";
  EXPECT_EQ(align_arms(out, "match x {\n    1   => a\n    22  => b\n    333 => c\n}"),
            "match x {\n    1   => a\n    22  => b\n    333 => c\n}");
  // The third arm was not aligned in the source: it follows the first two.
  EXPECT_EQ(align_arms(out, "match x {\n    1  => a\n    22 => b\n    333 => c\n}"),
            "match x {\n    1   => a\n    22  => b\n    333 => c\n}");
  // Single blanks in the source: the first two arrows differ, nothing moves.
  EXPECT_EQ(align_arms(out, "match x {\n    1 => a\n    22 => b\n    333 => c\n}"), out);
}

TEST(PrettyAlign, RunsStopAtBlankIndentStringAndBracketedArrows) {
  const std::string src = "m {\n  1  => a\n  22 => b\n  3  => c\n}";
  // A line indented differently ends the run: the first two still align.
  EXPECT_EQ(align_text("m {\n  1 => a\n  22 => b\n    3 => c\n}", {0, 1, 2, 3, 4}, src),
            "m {\n  1  => a\n  22 => b\n    3 => c\n}");
  // An arrow inside parentheses is no target: the run is the first line alone.
  EXPECT_EQ(align_text("m {\n  1 => a\n  (22 => b)\n  3 => c\n}", {0, 1, 2, 3, 4}, src),
            "m {\n  1 => a\n  (22 => b)\n  3 => c\n}");
  // A line that begins inside a multi-line string is never aligned.
  const std::string in_string = "a => \"\"\"x\n=> y\"\"\"\nbb => z";
  EXPECT_EQ(align_text(in_string, {0, 1, 2}, "a  => \"\"\"x\nbb => z\nbb => z"), in_string);
}

TEST(PrettyAlign, TrailingCommentsAlignWhenTheSourceDid) {
  const std::string out = "a = 1  # one\nbbb = 2  # two";
  EXPECT_EQ(align_text(out, {0, 1}, "a = 1    # one\nbbb = 2  # two"), "a = 1    # one\nbbb = 2  # two");
  EXPECT_EQ(align_text(out, {0, 1}, "a = 1  # one\nbbb = 2  # two"), out);
  // A comment line between them ends the run.
  const std::string split = "a = 1  # one\n# note\nbbb = 2  # two";
  EXPECT_EQ(align_text(split, {0, 1, 2}, "a = 1    # one\nbbb = 2  # two\nbbb = 2  # two"), split);
}

TEST(PrettyCleanUp, BlankLinesLineEndsAndTheFinalLineFeed) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "\n"},
      {"a\n\n\n\nb", "a\n\nb\n"},
      {"\n\n  \na\n", "a\n"},
      {"a\n\n  \n", "a\n"},
      {"a  \n   \nb\t", "a\n\nb\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\xC2\xA0\n", "a\n"},  // a no-break space is white space
  };
  for (const Case& c : cases) EXPECT_EQ(clean_up_text(c.in), c.out) << c.in;
}

TEST(PrettyCleanUp, MultiLineStringsAreProgramData) {
  // Trailing blanks, blank lines and carriage returns inside a string stay;
  // the code around it is cleaned.
  const std::string in = "x = \"\"\"a  \r\n\n\n\nb  \"\"\"  \n\n\ny = 'p  \n  q'   \n";
  EXPECT_EQ(clean_up_text(in), "x = \"\"\"a  \r\n\n\n\nb  \"\"\"  \n\ny = 'p  \n  q'   \n");
  EXPECT_EQ(starts_in_string({"a = \"x", "y\" # '", "z"}), (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace brisel::tools::pretty
