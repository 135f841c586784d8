// Syntax-error reports over trees of the real grammar.
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "brisel_tools/src/errors.h"
#include "brisel_tools/tests/tools_test_support.h"

namespace brisel::tools {
namespace {

std::optional<std::string> report(const std::string& source) {
  tools_test::ParsedTree t(source);
  return syntax_error_message(t.root(), t.source());
}

const std::string kFnHint = "Brisel uses `(args) => { }` for function definitions";

struct ReportCase {
  const char* source;
  std::string expected;
};

TEST(SyntaxErrorReport, UnexpectedTokensWithHints) {
  const ReportCase cases[] = {
      {"x = (", "Unexpected token 'x = (' at line 1, column 1"},
      {"x = 1\n\n  )", "Unexpected token ')' at line 3, column 3"},
      // Words from other languages.
      {"def f(x) { }", "Unexpected token 'def f(x)' at line 1, column 1. " + kFnHint},
      {"function f(x) { }", "Unexpected token 'function f(x)' at line 1, column 1. " + kFnHint},
      {"func f(x) { }", "Unexpected token 'func f(x)' at line 1, column 1. " + kFnHint},
      {"let f(x) { }",
       "Unexpected token 'let f(x)' at line 1, column 1. "
       "Brisel uses `name = value` for variable binding (no `let` keyword)"},
      {"var f(x) { }",
       "Unexpected token 'var f(x)' at line 1, column 1. "
       "Brisel uses `name = value` for variable binding (no `var` keyword)"},
      {"const f(x) { }",
       "Unexpected token 'const f(x)' at line 1, column 1. "
       "Brisel uses `name = value` for variable binding (no `const` keyword)"},
      {"class f(x) { }", "Unexpected token 'class f(x)' at line 1, column 1. Did you mean 'struct'?"},
      {"switch f(x) { }", "Unexpected token 'switch f(x)' at line 1, column 1. Did you mean 'match'?"},
      {"elif f(x) { }", "Unexpected token 'elif f(x)' at line 1, column 1. Did you mean 'elif'?"},
      {"elseif f(x) { }", "Unexpected token 'elseif f(x)' at line 1, column 1. Did you mean 'elif'?"},
      // The hints name the language's own words.
      {"null f(x) { }", "Unexpected token 'null f(x)' at line 1, column 1. Did you mean 'None'?"},
      {"undefined f(x) { }", "Unexpected token 'undefined f(x)' at line 1, column 1. Did you mean 'None'?"},
      {"nil f(x) { }", "Unexpected token 'nil f(x)' at line 1, column 1. Did you mean 'None'?"},
      {"true f(x) { }", "Unexpected token 'true f(x)' at line 1, column 1. Did you mean 'True'?"},
      {"false f(x) { }", "Unexpected token 'false f(x)' at line 1, column 1. Did you mean 'False'?"},
      // Exact matching only: these go to the keyword suggestion, which has
      // nothing close for them.
      {"Class f(x) { }", "Unexpected token 'Class f(x)' at line 1, column 1"},
      {"DEF f(x) { }", "Unexpected token 'DEF f(x)' at line 1, column 1"},
      // Misspelt keywords; a word far from all of them gets no hint.
      {"retrun f(x) { }", "Unexpected token 'retrun f(x)' at line 1, column 1. Did you mean 'return'?"},
      {"zzzzqqq f(x) { }", "Unexpected token 'zzzzqqq f(x)' at line 1, column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(report(c.source), c.expected) << c.source;
}

TEST(SyntaxErrorReport, OwnWordsHaveNoTableRow) {
  // None, True and False are keywords: the keyword suggestion, not a table
  // row pointing elsewhere, decides their hint.
  EXPECT_EQ(report("None f(x) { }"), "Unexpected token 'None f(x)' at line 1, column 1. Did you mean 'None'?");
  EXPECT_EQ(report("True f(x) { }"), "Unexpected token 'True f(x)' at line 1, column 1. Did you mean 'True'?");
  EXPECT_EQ(foreign_word_hint("None"), std::nullopt);
  EXPECT_EQ(foreign_word_hint("False"), std::nullopt);
  EXPECT_EQ(foreign_word_hint("else if"), std::nullopt);
}

TEST(SyntaxErrorReport, LongTextIsCutAtTwentyBytesOnACharacterBoundary) {
  // 30 bytes of error text: the first 20 are shown.
  EXPECT_EQ(report("def abcdefghijklmnopqrstuvwxyz(x) { }"),
            "Unexpected token 'def abcdefghijklmnop' at line 1, column 1. " + kFnHint);
  // A two-byte letter at bytes 19 and 20 is left out whole.
  const std::string src = "def abcdefghijklmno\xC3\xA9(x) { }";
  ASSERT_EQ(src.find('\xC3'), 19u);
  EXPECT_EQ(report(src), "Unexpected token 'def abcdefghijklmno' at line 1, column 1. " + kFnHint);
}

TEST(SyntaxErrorReport, MissingNodes) {
  EXPECT_EQ(report("x = 1 +"), "Expected identifier at line 1, column 8");
  EXPECT_EQ(report("if x { y"), "Expected } at line 1, column 9");
  // Underscores of the kind name become spaces.
  EXPECT_EQ(report("~> . if"), "Expected nd empty topos at line 1, column 3");
}

TEST(SyntaxErrorReport, ErrorOverWhiteSpaceOnly) {
  // Ideographic spaces are no white space to the lexer but are to the
  // report.
  EXPECT_EQ(report("x = 1\n\xE3\x80\x80\xE3\x80\x80"), "Syntax error at line 2, column 1");
}

TEST(SyntaxErrorReport, FirstErrorInDocumentOrder) {
  EXPECT_EQ(report("x = 1 2\ny = ("), "Unexpected token '2' at line 1, column 7");
  // An enclosing error node comes before the error nodes inside it.
  EXPECT_EQ(report("x = (\xE2\x80\x83)"), "Unexpected token 'x = (\xE2\x80\x83)' at line 1, column 1");
}

TEST(SyntaxErrorReport, StartNodeItselfIsChecked) {
  tools_test::ParsedTree t("x = (");
  TSNode error = ts_node_child(t.root(), 0);
  ASSERT_STREQ(ts_node_type(error), "ERROR");
  EXPECT_EQ(syntax_error_message(error, t.source()), "Unexpected token 'x = (' at line 1, column 1");
  // A clean subtree of a broken tree reports nothing.
  tools_test::ParsedTree u("x = 1\ny = (");
  EXPECT_EQ(syntax_error_message(ts_node_child(u.root(), 0), u.source()), std::nullopt);
}

TEST(SyntaxErrorReport, CleanTreesGiveNothing) {
  for (const char* src : {"", "x = 1\nf(y)\n", "# only a comment"}) EXPECT_EQ(report(src), std::nullopt) << src;
}

TEST(SyntaxErrorReport, DeepNestingIsWalkedWithoutRecursion) {
  // 100,000 open brackets: the search walks the tree with a cursor.
  const std::string deep = "x = " + std::string(100000, '(');
  auto msg = report(deep);
  ASSERT_TRUE(msg.has_value());
  EXPECT_NE(msg->find("at line 1, column"), std::string::npos);
}

}  // namespace
}  // namespace brisel::tools
