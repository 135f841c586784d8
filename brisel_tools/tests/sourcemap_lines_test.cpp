// Source maps: positions, lines and snippets.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "brisel_tools/src/sourcemap.h"

namespace brisel::tools {
namespace {

using LineCol = std::pair<std::uint64_t, std::uint64_t>;

TEST(SourceMap, PositionsAndLines) {
  SourceMap empty("");
  EXPECT_EQ(empty.line_count(), 1u);
  EXPECT_EQ(empty.byte_to_line_col(0), LineCol(1, 1));
  EXPECT_EQ(empty.get_line(1), "");
  EXPECT_EQ(empty.line_to_offset(1), 0u);
  EXPECT_EQ(empty.line_to_offset(2), std::nullopt);
  EXPECT_EQ(empty.filename(), "<input>");

  SourceMap one("a\n");
  EXPECT_EQ(one.line_count(), 2u);
  EXPECT_EQ(one.get_line(2), "");
  EXPECT_EQ(one.byte_to_line_col(2), LineCol(2, 1));
  EXPECT_EQ(one.line_to_offset(0), std::nullopt);
  EXPECT_EQ(one.get_line(0), "");
  EXPECT_EQ(one.get_line(3), "");

  // A carriage return stays on its line and counts as a column; a two-byte
  // letter takes two columns; an offset past the end lies on the last line.
  SourceMap crlf("ab\r\n\xC3\xA9x");
  EXPECT_EQ(crlf.get_line(1), "ab\r");
  EXPECT_EQ(crlf.byte_to_line_col(3), LineCol(1, 4));
  EXPECT_EQ(crlf.byte_to_line_col(6), LineCol(2, 3));
  EXPECT_EQ(crlf.byte_to_line_col(50), LineCol(2, 47));
  EXPECT_EQ(crlf.line_to_offset(2), 4u);
}

TEST(SourceMap, InvalidUtf8LinesAreRepaired) {
  SourceMap m(std::string("ok\n\xFF" "a\xE2\x82", 6));
  EXPECT_EQ(m.get_line(2), "\xEF\xBF\xBD" "a\xEF\xBF\xBD");
}

struct SnippetCase {
  const char* text;
  std::uint64_t start, end, context;
  const char* expected;
};

TEST(SourceMap, Snippets) {
  const char* three = "x = 1\ny = foo(2)\nz = 3";
  const char* nine = "1\n2\n3\n4\n5\n6\n7\n8\nnine";
  const SnippetCase cases[] = {
      {three, 10, 13, 1, "  1 | x = 1\n  2 | y = foo(2)\n    |     ^~~\n  3 | z = 3"},
      {three, 10, 13, 0, "  2 | y = foo(2)\n    |     ^~~"},
      {three, 10, 10, 0, "  2 | y = foo(2)\n    |     ^"},
      {three, 10, 4, 0, "  2 | y = foo(2)\n    |     ^"},
      // The width comes from start line + context even past the last line.
      {nine, 16, 17, 1, "   8 | 8\n   9 | nine\n     | ^"},
      // A span into the next line marks the rest of the start line and its
      // line feed.
      {"abcde\nxyz", 2, 8, 0, "  1 | abcde\n    |   ^~~~"},
      {"abcde\nxyz", 2, 8, 1, "  1 | abcde\n    |   ^~~~\n  2 | xyz"},
  };
  for (const auto& c : cases) {
    SourceMap m(c.text);
    EXPECT_EQ(m.get_snippet(c.start, c.end, c.context), c.expected) << c.start << ".." << c.end;
  }
}

TEST(SourceMap, WildOffsetsPointAtTheEnd) {
  SourceMap m("ab\ncd");
  // The width of the largest line number (20 digits), no wrap-around.
  const std::string pad(21, ' ');
  EXPECT_EQ(m.get_snippet(UINT64_MAX, UINT64_MAX, UINT64_MAX),
            pad + "1 | ab\n" + pad + "2 | cd\n" + pad + "  |   ^");
  EXPECT_EQ(m.get_snippet(4, UINT64_MAX, 0), "  2 | cd\n    |  ^");
}

}  // namespace
}  // namespace brisel::tools
