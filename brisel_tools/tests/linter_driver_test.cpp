// The lint driver over real texts: E100, the style rules, W300,
// suppression comments, disabled codes and the order of the result.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/errors.h"
#include "brisel_tools/src/linter/driver.h"
#include "brisel_tools/src/linter/source.h"
#include "brisel_tools/src/linter/source_rules.h"
#include "brisel_tools/tests/tools_test_support.h"

namespace brisel::tools {
namespace {

Findings lint(const std::string& source, LintSettings settings = {}) {
  return lint_source(source, settings);
}

// "code@line:column" for each finding, in order.
std::vector<std::string> places(const Findings& ds) {
  std::vector<std::string> out;
  for (const Diagnostic& d : ds) out.push_back(d.code + "@" + std::to_string(d.line) + ":" + std::to_string(d.column));
  return out;
}

using Places = std::vector<std::string>;

// The findings of one code, in order.
Findings with_code(Findings ds, const std::string& code) {
  std::erase_if(ds, [&](const Diagnostic& d) { return d.code != code; });
  return ds;
}

TEST(LintSource, SourceLines) {
  using Lines = SourceLines;
  EXPECT_EQ(split_source_lines(""), Lines{});
  EXPECT_EQ(split_source_lines("a\n"), Lines{"a"});
  EXPECT_EQ(split_source_lines("a\r\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_source_lines("a\r\r\nb\r"), (Lines{"a\r", "b\r"}));
}

TEST(LintSource, TrailingWhitespace) {
  const struct {
    const char* source;
    std::size_t line, column;
    const char* kept;
  } cases[] = {
      {"y = 2\t \n", 1, 6, "y = 2"},
      {"x = 1\n   \n", 2, 1, ""},
      {"s = \"\u00e9\u00e9\" \n", 1, 11, "s = \"\u00e9\u00e9\""},  // columns count bytes
      {"# note\u3000\n", 1, 7, "# note"},                       // Unicode white space
      {"x = 1\r\ny = 2\r", 2, 6, "y = 2"},                     // a lone final carriage return is trailing
  };
  for (const auto& c : cases) {
    auto ds = with_code(lint(c.source), "W101");
    ASSERT_EQ(ds.size(), 1u) << c.source;
    EXPECT_EQ(ds[0].message, "Trailing whitespace");
    EXPECT_EQ(ds[0].severity, Severity::Warning);
    EXPECT_EQ(ds[0].line, c.line) << c.source;
    EXPECT_EQ(ds[0].column, c.column) << c.source;
    EXPECT_EQ(ds[0].suggestion, c.kept) << c.source;
    EXPECT_EQ(ds[0].source_line, std::string(split_source_lines(c.source)[c.line - 1]));
    EXPECT_FALSE(ds[0].end_line);
  }
  EXPECT_TRUE(lint("x = 1\r\ny = 2\r\n").empty());
  EXPECT_TRUE(lint("").empty());
  LintSettings no_style;
  no_style.check_style = false;
  EXPECT_TRUE(lint("y = 2 \n", no_style).empty());
}

TEST(LintSource, LayoutAgainstTheFormattedText) {
  const std::string source = "a=1\nb = 2\n";
  const SourceLines lines = split_source_lines(source);
  const LintSettings settings;
  Findings ds;
  LintContext cx{source, lines, settings, nullptr, ds};
  add_layout_findings(cx, source);
  EXPECT_TRUE(ds.empty());
  add_layout_findings(cx, "a = 1\nb = 2\nc = 3\n");
  ASSERT_EQ(places(ds), (Places{"W100@1:1", "W102@2:1"}));
  EXPECT_EQ(ds[0].message, "Line differs from formatted version");
  EXPECT_EQ(ds[0].source_line, "a=1");
  EXPECT_EQ(ds[0].suggestion, "a = 1");
  EXPECT_EQ(ds[1].message, "Expected 3 lines, got 2");
  EXPECT_EQ(ds[1].severity, Severity::Info);
  EXPECT_FALSE(ds[1].source_line);
}

TEST(LintSource, LayoutFindingsComeFromTheFormatter) {
  auto ds = lint("[1,2,  3]\n");
  ASSERT_EQ(places(ds), Places{"W100@1:1"});
  EXPECT_EQ(ds[0].suggestion, "[1, 2, 3]");
  EXPECT_EQ(ds[0].source_line, "[1,2,  3]");
  // The formatter keeps one blank line of several.
  ds = lint("x = 1\n\n\ny = 2\n");
  ASSERT_EQ(places(ds), (Places{"W100@3:1", "W102@4:1"}));
  EXPECT_EQ(ds[0].suggestion, "y = 2");
  EXPECT_EQ(ds[1].message, "Expected 3 lines, got 4");
  // The formatter makes one line feed of the empty text: no layout finding
  // for a text without lines.
  EXPECT_TRUE(lint("").empty());
  LintSettings no_style;
  no_style.check_style = false;
  EXPECT_TRUE(lint("[1,2,  3]\n", no_style).empty());
}

TEST(LintSource, UnreachableAfterReturn) {
  const std::string source =
      "f = () => {\n"
      "  return 1\n"
      "  a = 2\n"
      "  return 3\n"
      "}\n"
      "g = (x) => {\n"
      "  return 1; b = 2\n"       // same line as the return
      "  c = 3\n"
      "}\n"
      "h = (x) => {\n"
      "  if x { return 1 }\n"     // an inner block's return
      "  d = 4\n"
      "}\n"
      "return 5\n"                // top level: no block
      "e = 6\n";
  auto ds = with_code(lint(source), "W300");
  EXPECT_EQ(places(ds), (Places{"W300@3:3", "W300@4:3", "W300@8:3"}));
  EXPECT_EQ(ds[0].message, "Unreachable code after return");
  EXPECT_EQ(ds[0].source_line, "  a = 2");
  EXPECT_FALSE(ds[0].suggestion);
  LintSettings no_semantic;
  no_semantic.check_semantic = false;
  EXPECT_TRUE(with_code(lint(source, no_semantic), "W300").empty());
}

TEST(LintSource, SyntaxErrorEndsTheRun) {
  const std::string source = "x = 1 \ny = (  # noqa\n";
  auto ds = lint(source);
  ASSERT_EQ(ds.size(), 1u);
  tools_test::ParsedTree t(source);
  EXPECT_EQ(ds[0].code, "E100");
  EXPECT_EQ(ds[0].message, syntax_error_message(t.root(), source));
  EXPECT_EQ(ds[0].severity, Severity::Error);
  EXPECT_EQ(ds[0].source_line, std::string(split_source_lines(source)[ds[0].line - 1]));
  // No suppression comment and no disabled code removes it here.
  LintSettings disabled;
  disabled.disabled_codes.insert("E100");
  EXPECT_EQ(lint(source, disabled).size(), 1u);
  // Without the syntax stage the broken text is linted like any other.
  LintSettings no_syntax;
  no_syntax.check_syntax = false;
  EXPECT_EQ(places(lint(source, no_syntax)), (Places{"W100@1:1", "W101@1:6"}));
}

TEST(LintSource, SyntaxErrorPosition) {
  using Pos = std::pair<std::size_t, std::size_t>;
  const struct {
    const char* report;
    Pos pos;
  } cases[] = {
      {"Unexpected token 'def f' at line 2, column 7. Brisel uses `(args) => { }` for function definitions",
       {2, 7}},
      {"Expected ) at line 4, column 12", {4, 12}},
      {"Syntax error at line x, column 3", {1, 3}},
      {"Syntax error at line +5, column +6", {5, 6}},
      {"Syntax error at line 99999999999999999999999, column 2", {1, 2}},
      {"Syntax error at line 3, column ", {3, 1}},
      {"Syntax error at line 3, column", {1, 1}},
      {"Syntax error at line 3", {1, 1}},
      {"Syntax error", {1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(syntax_error_position(c.report), c.pos) << c.report;
}

TEST(LintSource, SuppressionAndDisabledCodes) {
  const std::string source =
      "f = () => {\n"
      "  return 1\n"
      "  a = 2  # noqa: W101\n"   // silences W101 only
      "  b = 3  # noqa: w300\n"   // lower case matches nothing
      "  c = 4  # noqa:\n"        // every code
      "  d = 5 # noqa: W300 \n"   // silences W300, not the trailing space
      "}\n";
  // The formatter indents by four: every two-space line differs (W100), but
  // for line 5, whose bare noqa silences everything.
  EXPECT_EQ(places(lint(source)), (Places{"W100@2:1", "W100@3:1", "W200@3:3", "W300@3:3", "W100@4:1", "W200@4:3",
                                          "W300@4:3", "W100@6:1", "W200@6:3", "W101@6:21"}));
  LintSettings disabled;
  disabled.disabled_codes = {"W300", "W200", "W100"};
  EXPECT_EQ(places(lint(source, disabled)), Places{"W101@6:21"});
}

TEST(LintSource, SuppressionOfOneCodeKeepsTheOthers) {
  // "# noqa: W101" silences the trailing space, not the undefined name
  // (nor the layout finding the trailing space also makes).
  LintSettings names;
  names.check_names = true;
  EXPECT_EQ(places(lint("y = zed  # noqa: W101 \n", names)), (Places{"W100@1:1", "E200@1:5"}));
  EXPECT_EQ(places(lint("y = zed  # noqa: E200 \n", names)), (Places{"W100@1:1", "W101@1:22"}));
  EXPECT_TRUE(lint("y = zed  # noqa: W100, W101, E200 \n", names).empty());
}

TEST(LintSource, ResultIsInPositionOrder) {
  // W101 (style stage) at 3:8 comes after W300 at 3:3; W300 on line 2
  // comes before W101 on line 4 although its stage ran later. At one
  // position the scope walk's W200 comes before the return rule's W300.
  const std::string source =
      "f = () => {\n"
      "  return 1\n"
      "  a = 2 \n"
      "  b = 3\t\n"
      "}\n";
  EXPECT_EQ(places(lint(source)), (Places{"W100@2:1", "W100@3:1", "W200@3:3", "W300@3:3", "W101@3:8", "W100@4:1",
                                          "W200@4:3", "W300@4:3", "W101@4:8"}));
}

}  // namespace
}  // namespace brisel::tools
