// Colouring lines with the real grammar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisel_repl/src/highlighter/highlighter.h"

namespace brisel::repl {
namespace {

using term::Color;
using term::Rgb;
using term::Style;
using term::StyledSpan;

// Bold is off unless asked for, because only keywords and constants are expected in bold here.
Style fg(Rgb c, bool bold = false) { return Style{Color::true_color(c), bold, false}; }

// Comparing this with the input shows that the spans lose, repeat and reorder nothing.
std::string joined(const std::vector<StyledSpan>& spans) {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

// The style of the span holding exactly `text`.
Style style_of(const std::vector<StyledSpan>& spans, std::string_view text) {
  // The first match wins, so for text that occurs more than once, such as the blanks in a line,
  // only the first span is checked.
  for (const auto& s : spans) {
    if (s.text == text) return s.style;
  }
  // The default style returned below equals the one expected for plain names, so without this
  // failure a missing span could pass as an unstyled one.
  ADD_FAILURE() << "no span " << text;
  return {};
}

// Plain names and blanks keep the default style. The name len is coloured because it is a builtin,
// not because it is called.
TEST(Highlighter, CallLine) {
  auto hl = Highlighter::create(Theme::Dark);
  ASSERT_TRUE(hl);
  const ThemeColors c = theme_colors(Theme::Dark);
  auto spans = hl->highlight("x = len(items)");
  EXPECT_EQ(joined(spans), "x = len(items)");  // every byte once
  for (const auto& s : spans) EXPECT_FALSE(s.text.empty());
  EXPECT_EQ(style_of(spans, "x"), Style{});
  EXPECT_EQ(style_of(spans, "items"), Style{});
  EXPECT_EQ(style_of(spans, "="), fg(c.op));
  EXPECT_EQ(style_of(spans, "len"), fg(c.builtin));
  EXPECT_EQ(style_of(spans, "("), fg(c.punctuation));
  EXPECT_EQ(style_of(spans, ")"), fg(c.punctuation));
  EXPECT_EQ(style_of(spans, " "), Style{});
}

TEST(Highlighter, KindsAndThemes) {
  auto dark = Highlighter::create(Theme::Dark);
  auto light = Highlighter::create(Theme::Light);
  ASSERT_TRUE(dark && light);
  const ThemeColors d = theme_colors(Theme::Dark);
  // The brace is never closed, so this also shows that an incomplete line gets its full colours.
  const std::string line = "while True { y = [1, 2.5] + \"s\" # note";
  auto spans = dark->highlight(line);
  EXPECT_EQ(joined(spans), line);
  EXPECT_EQ(style_of(spans, "while"), fg(d.keyword, true));
  EXPECT_EQ(style_of(spans, "True"), fg(d.constant, true));
  EXPECT_EQ(style_of(spans, "1"), fg(d.number));
  EXPECT_EQ(style_of(spans, "2.5"), fg(d.number));
  EXPECT_EQ(style_of(spans, "+"), fg(d.op));
  EXPECT_EQ(style_of(spans, "\"s\""), fg(d.string));
  EXPECT_EQ(style_of(spans, "# note"), fg(d.comment));

  // The themes differ only in their colours, span for span.
  auto other = light->highlight(line);
  // This stops the test on a mismatch, since the loop indexes both lists by the size of one.
  ASSERT_EQ(other.size(), spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(other[i].text, spans[i].text);
    EXPECT_EQ(other[i].style.bold, spans[i].style.bold);
  }
  EXPECT_EQ(style_of(other, "while"), fg(theme_colors(Theme::Light).keyword, true));
}

TEST(Highlighter, FormatStringsAndBrokenLines) {
  auto hl = Highlighter::create(Theme::Light);
  ASSERT_TRUE(hl);
  // An f-string has children: it is not one string span.
  const std::string f = "f\"a{len(x)}b\"";
  auto spans = hl->highlight(f);
  EXPECT_EQ(joined(spans), f);
  EXPECT_GT(spans.size(), 1u);
  // Code inside the braces of a format string is coloured like code outside it.
  EXPECT_EQ(style_of(spans, "len"), fg(theme_colors(Theme::Light).builtin));
  // For lines that do not parse, only the text is checked and no colours are promised. The list
  // includes an unclosed string after a two-byte letter, an empty line and leading white space.
  for (const std::string broken : {"if (x", "struct {{{ ]]", "\xc3\xa9 = \"", "", "\t  x"}) {
    SCOPED_TRACE(broken);
    EXPECT_EQ(joined(hl->highlight(broken)), broken);
  }
}

// The lookup is case-sensitive, so "Len" is no builtin name.
TEST(Highlighter, BuiltinNames) {
  EXPECT_TRUE(is_builtin_name("enumerate"));
  EXPECT_TRUE(is_builtin_name("help"));
  EXPECT_FALSE(is_builtin_name("import"));
  EXPECT_FALSE(is_builtin_name("Len"));
}

}  // namespace
}  // namespace brisel::repl
