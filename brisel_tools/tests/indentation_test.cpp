#include <gtest/gtest.h>

#include "brisel_tools/src/indentation/compute_indent.h"

namespace brisel::tools {
namespace {

TEST(ComputeIndent, Table) {
  struct Case {
    const char* text;
    std::size_t indent;
  } cases[] = {
      {"", 0},
      {"fn f() {", 4},
      {"x = [1, {", 8},
      {"}} (", 4},                    // surplus braces do not cancel the "("
      {"f(a) { g(b) }", 0},
      {"s = \"{\" + '(' ", 0},        // brackets inside strings
      {"x = 1 # {\n", 0},             // and after a comment
      {"x = { # }\ny", 4},            // the comment ends at the line feed
      {"s = \"a\\\"{\"", 0},          // an escaped quote does not close
      {"s = \"abc {", 0},             // an unclosed string runs to the end
      {"s = \"\"\"{", 4},             // a triple quote opened in the last four bytes
      {"s = \"\"\"ab {", 0},          // still inside the string: the scan ends
      {"s = '''a { ''' + (", 4},      // closed triple quote, then code
      {"s = \"\"\"\\\"\"\" {\"\"\" + [(", 8},  // an escaped quote does not close a triple quote
      {"caf\xc3\xa9 = [", 4},         // bytes of 0x80 and above are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compute_indent(c.text, 4), c.indent);
  }
  EXPECT_EQ(compute_indent("{(", 2), 4u);
}

}  // namespace
}  // namespace brisel::tools
