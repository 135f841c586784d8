// The formatter's document builders and the layout that prints them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/pretty/doc.h"
#include "brisel_tools/src/pretty/layout.h"

namespace brisel::tools::pretty {
namespace {

// Lays out root and keeps the text alone. Tests that also check the row map call layout()
// themselves.
std::string print(const Doc& d, DocId root, std::uint64_t width) { return layout(d, root, width).text; }

// Gives n text nodes p0, p1, ... with distinct ids, so a test can compare ids to see where a part
// went.
std::vector<DocId> texts(Doc& d, int n) {
  std::vector<DocId> out;
  for (int i = 0; i < n; ++i) out.push_back(d.text("p" + std::to_string(i)));
  return out;
}

// For one part concat_all returns that part's own id and adds no node. For no parts it adds a Nil
// node, whose id equals the size before the call, so ids count up in order of creation.
TEST(PrettyDoc, ConcatAllOfNoneAndOne) {
  Doc d;
  const DocId a = d.text("a");
  const std::size_t before = d.size();
  EXPECT_EQ(concat_all(d, std::vector<DocId>{a}), a);
  EXPECT_EQ(d.size(), before);
  const DocId none = concat_all(d, std::vector<DocId>{});
  EXPECT_EQ(d.kind(none), DocKind::Nil);
  EXPECT_EQ(none, before);
}

// A Fill node holds up to three parts. A longer list keeps two and puts the rest in a nested Fill
// as the third: seven parts give (p0, p1, (p2, p3, (p4, p5, p6))).
TEST(PrettyDoc, FillSplitsLongListsIntoNestedFills) {
  for (int n : {1, 2, 3}) {
    Doc d;
    const auto parts = texts(d, n);
    // The node is read after fill() returns, and nothing is added to d while f is in use.
    const DocNode& f = d.node(fill(d, parts));
    ASSERT_EQ(f.kind, DocKind::Fill);
    EXPECT_EQ(std::vector<DocId>(d.fill_parts(f), d.fill_parts(f) + f.a), parts) << n;
  }
  Doc d;
  const auto p = texts(d, 7);
  const DocNode& outer = d.node(fill(d, p));
  ASSERT_EQ(outer.a, 3u);
  EXPECT_EQ(d.fill_parts(outer)[0], p[0]);
  EXPECT_EQ(d.fill_parts(outer)[1], p[1]);
  const DocNode& mid = d.node(d.fill_parts(outer)[2]);
  ASSERT_EQ(mid.kind, DocKind::Fill);
  EXPECT_EQ(d.fill_parts(mid)[0], p[2]);
  const DocNode& inner = d.node(d.fill_parts(mid)[2]);
  ASSERT_EQ(inner.kind, DocKind::Fill);
  EXPECT_EQ(std::vector<DocId>(d.fill_parts(inner), d.fill_parts(inner) + inner.a),
            (std::vector<DocId>{p[4], p[5], p[6]}));

  // Five parts: p0, p1, Fill(p2, p3, p4).
  Doc e;
  const auto q = texts(e, 5);
  const DocNode& top = e.node(fill(e, q));
  const DocNode& rest = e.node(e.fill_parts(top)[2]);
  EXPECT_EQ(std::vector<DocId>(e.fill_parts(rest), e.fill_parts(rest) + rest.a),
            (std::vector<DocId>{q[2], q[3], q[4]}));
}

// Item, separator and tail exist before the size is taken, so the one new node is the Fill itself,
// holding the item as its single part.
TEST(PrettyDoc, CommaFillOfOneItemHasNoSeparator) {
  Doc d;
  const DocId item = d.text("x");
  const DocId sep = d.text(", ");
  const DocId tail = d.hard_line();
  const std::size_t before = d.size();
  const DocNode& f = d.node(comma_fill(d, {item}, sep, tail));
  EXPECT_EQ(d.size(), before + 1);
  EXPECT_EQ(f.a, 1u);
}

// Even an empty text counts as one output row, mapped to source row 0.
TEST(PrettyLayout, NilRootGivesEmptyTextAndOneRow) {
  Doc d;
  const LayoutResult r = layout(d, d.nil(), 80);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.row_map, std::vector<std::uint64_t>{0});
}

TEST(PrettyLayout, GroupFlatExactlyAtTheWidthAndBrokenOneByteMore) {
  Doc d;
  // "abcd efghi" is 10 bytes flat.
  const DocId g = d.group(concat_all(d, {d.text("abcd"), d.nest(2, d.concat(d.line(), d.text("efghi")))}));
  EXPECT_EQ(print(d, g, 10), "abcd efghi");
  EXPECT_EQ(print(d, g, 9), "abcd\n  efghi");
  // Only the group is measured: text after it on the line does not count.
  const DocId then = d.concat(g, d.text(")))"));
  EXPECT_EQ(print(d, then, 10), "abcd efghi)))");
  // Reached past the width, a group has no room left.
  const DocId late = d.concat(d.text("0123456789AB"), d.group(d.concat(d.line(), d.text("x"))));
  EXPECT_EQ(print(d, late, 10), "0123456789AB\nx");
  // A flat soft line takes 0 bytes. It still fits here, so the room left is counted as 0 and not
  // as 10 - 12 = -2.
  const DocId empty_group = d.concat(d.text("0123456789AB"), d.group(d.soft_line()));
  EXPECT_EQ(print(d, empty_group, 10), "0123456789AB");
}

// The hard line sits in the inner group but breaks the outer one too, even at width 80. The empty
// row comes from the hard line after b followed at once by the outer group's broken line.
TEST(PrettyLayout, HardLineAnywhereBreaksTheGroup) {
  Doc d;
  const DocId inner = d.group(d.concat(d.text("b"), d.hard_line()));
  const DocId g = d.group(concat_all(d, {d.text("a"), d.line(), inner, d.line(), d.text("c")}));
  EXPECT_EQ(print(d, g, 80), "a\nb\n\nc");
}

// The indents add up to 2 - 10 = -8, which is held at 0, so b starts in the first column.
TEST(PrettyLayout, NestNeverGoesBelowZero) {
  Doc d;
  const DocId doc = d.nest(2, d.concat(d.text("a"), d.nest(-10, d.concat(d.hard_line(), d.text("b")))));
  EXPECT_EQ(print(d, doc, 80), "a\nb");
}

TEST(PrettyLayout, CommaFillPacksAsManyItemsAsFit) {
  Doc d;
  std::vector<DocId> items;
  for (const char* s : {"alpha", "beta", "gamma", "delta"}) items.push_back(d.text(s));
  // The hard line passed as the tail does not force a break while the items fit. A separator that
  // breaks gives "," and a line end, without the blank of ", ".
  const DocId f = comma_fill(d, items, d.text(", "), d.hard_line());
  EXPECT_EQ(print(d, f, 80), "alpha, beta, gamma, delta");
  // "alpha, beta, gamma" is 18 bytes: with 17 the separator before gamma breaks.
  EXPECT_EQ(print(d, f, 17), "alpha, beta,\ngamma, delta");
}

TEST(PrettyLayout, MultilineTextKeepsItsLinesAndSetsTheColumn) {
  Doc d;
  // After the text the column is 3 (the length of "  z"), so a 7-byte
  // group fits in width 10 and an 8-byte one does not.
  const DocId ml = d.multiline_text("x = \"\"\"a\n  z");
  // The 8 leading blanks put the text's first line past width 10. The group can fit only if the
  // column is counted anew after the line feed inside the text.
  auto after = [&](const char* t) {
    return concat_all(d, {d.text("        "), ml, d.group(d.concat(d.line(), d.text(t)))});
  };
  EXPECT_EQ(print(d, after("123456"), 10), "        x = \"\"\"a\n  z 123456");
  EXPECT_EQ(print(d, after("1234567"), 10), "        x = \"\"\"a\n  z\n1234567");
}

TEST(PrettyLayout, WidthsCountBytes) {
  Doc d;
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";  // 40 two-byte characters
  // The text is 80 bytes but 40 characters, and " x" makes 82 bytes. At 81 the group breaks
  // although it has only 42 characters.
  const DocId g = d.group(d.concat(d.text(wide), d.concat(d.line(), d.text("x"))));
  EXPECT_EQ(print(d, g, 82), wide + " x");
  EXPECT_EQ(print(d, g, 81), wide + "\nx");
}

TEST(PrettyDoc, JoinStatementsKeepsSemicolonsAndOneBlankLine) {
  Doc d;
  const DocId a = d.text("a"), b = d.text("b");
  // The first two numbers of an item are source rows. The flag gives "; " only when both
  // statements share a row: with b on row 1 it has no effect. A gap of several rows becomes one
  // blank line, which is mapped to the row of the statement after it, hence {0, 4, 4}.
  struct Case {
    StatementItem second;
    const char* text;
    std::vector<std::uint64_t> rows;
  } cases[] = {
      {{0, 0, b, true}, "a; b", {0}},
      {{0, 0, b, false}, "a\nb", {0, 0}},
      {{1, 1, b, true}, "a\nb", {0, 1}},
      {{4, 4, b, false}, "a\n\nb", {0, 4, 4}},
  };
  for (const Case& c : cases) {
    const DocId joined = join_statements(d, {{0, 0, a, false}, c.second});
    const LayoutResult r = layout(d, joined, 80);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.row_map, c.rows) << c.text;
  }
  EXPECT_EQ(d.kind(join_statements(d, {})), DocKind::Nil);
}

// "{ x = 1 }" is 9 bytes, so width 8 breaks it and the body moves in by the given indent. A hard
// line in the body breaks the block at any width.
TEST(PrettyDoc, BlockFlatWhenItFitsBrokenOtherwise) {
  Doc d;
  const DocId body = d.text("x = 1");
  const DocId b = block(d, body, 4);
  EXPECT_EQ(print(d, b, 80), "{ x = 1 }");
  EXPECT_EQ(print(d, b, 8), "{\n    x = 1\n}");
  const DocId hard = block(d, concat_all(d, {d.text("a"), d.hard_line(), d.text("b")}), 2);
  EXPECT_EQ(print(d, hard, 80), "{\n  a\n  b\n}");
}

}  // namespace
}  // namespace brisel::tools::pretty
