// format_code from source text to formatted text, over the real grammar.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "brisel_tools/src/pretty/convert.h"
#include "brisel_tools/src/pretty/doc.h"
#include "brisel_tools/src/pretty/format_config.h"
#include "brisel_tools/src/pretty/layout.h"
#include "brisel_tools/src/pretty/mod.h"
#include "brisel_tools/tests/tools_test_support.h"

namespace brisel::tools::pretty {
namespace {

std::string fmt(const std::string& source, FormatConfig config = {}) {
  auto r = format_code(source, config);
  EXPECT_TRUE(r) << source;
  return r ? *r : std::string("<error: ") + r.error() + ">";
}

struct Case {
  const char* in;
  const char* out;
};

TEST(PrettyFormat, EntryShebangAndEmptySources) {
  const Case cases[] = {
      {"", "\n"},
      {"#!/usr/bin/env brisel", "#!/usr/bin/env brisel\n"},
      {"#!/usr/bin/env brisel\n", "#!/usr/bin/env brisel\n\n"},
      {"#!/bin/b  \n\n\nx", "#!/bin/b  \nx\n"},
      {"\n\n  \nx\n\n", "x\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(c.in), c.out) << c.in;
}

TEST(PrettyFormat, DispatcherRules) {
  const Case cases[] = {
      {"[1,2,  3]", "[1, 2, 3]\n"},
      {"[a+b, f( x )]", "[a+b, f( x )]\n"},
      {"[]", "[]\n"},
      {"[ ]", "[]\n"},
      {"[\n1, 2]", "[\n    1,\n    2\n]\n"},
      {"[1, 2,]", "[\n    1,\n    2,\n]\n"},
      {"[1,  # one\n 2]", "[\n    1,  # one\n    2\n]\n"},
      {"a   +b", "a + b\n"},
      {"x ?? y", "x ?? y\n"},
      {"a  and   b", "a and b\n"},
      {"\"ab\" +\n\"cd\"", "\"ab\" +\n    \"cd\"\n"},
      {"enum E { A; B }", "enum E { A; B }\n"},
      {"union  U { A;   B(x) }", "union  U { A;   B(x) }\n"},
      {"a = 1  # note   ", "a = 1  # note\n"},
      {"a; b", "a; b\n"},
      {"a\nb", "a\nb\n"},
      {"a;\nb", "a\nb\n"},
      {"a; # c", "a  # c\n"},
      {"a\n\n\n\nb", "a\n\nb\n"},
      {"# one\n\n\n# two", "# one\n\n# two\n"},
      {"a\r\nb\r\n", "a\nb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(c.in), c.out) << c.in;
}

// The first node of `kind` in document order, or a null node.
TSNode find_kind(TSNode node, const char* kind) {
  if (std::strcmp(ts_node_type(node), kind) == 0) return node;
  for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
    TSNode found = find_kind(ts_node_named_child(node, i), kind);
    if (!ts_node_is_null(found)) return found;
  }
  return TSNode{};
}

// The rules for nodes that stand inside member chains, converted alone.
TEST(PrettyFormat, SliceBroadcastAndNdRules) {
  struct NodeCase {
    const char* source;
    const char* kind;
    const char* out;
  } cases[] = {
      {"xs[1 : n]", "slice_range", "1:n"},
      {"xs[ : : 2]", "slice_range", "::2"},
      {"xs.[+  1]", "broadcast_op", "+ 1"},
      {"xs.[if  > 0]", "broadcast_if", "if > 0"},
      {"xs.[abs]", "broadcast_op", "abs"},
      {"xs.[~~  (n - 1)]", "broadcast_nd_recursion", "~~(n - 1)"},
      {"f(x = 1)", "kwarg", "x=1"},
      {"~~ (x) => { x }", "nd_recursion", "~~(x) => { x }"},
      {"for ( a ,b ) in xs { a }", "unpack_tuple", "(a, b)"},
      {"for a,b , c in xs { a }", "unpack_sequence", "a, b, c"},
  };
  for (const NodeCase& c : cases) {
    tools_test::ParsedTree t(c.source);
    const TSNode node = find_kind(t.root(), c.kind);
    ASSERT_FALSE(ts_node_is_null(node)) << c.source;
    Doc d;
    ConvertContext cx(d, t.source(), 4);
    EXPECT_EQ(layout(d, convert_node(cx, node), 80).text, c.out) << c.source;
  }
}

TEST(PrettyFormat, LongSumsBreakAfterTheOperator) {
  EXPECT_EQ(fmt("alpha + beta + gamma", FormatConfig{4, 16, true}), "alpha + beta +\n    gamma\n");
}

TEST(PrettyFormat, DeepNestingKeepsItsText) {
  std::string sum = "a";
  for (int i = 0; i < 20000; ++i) sum += " +  a";
  const std::string out = fmt(sum);
  // The innermost operators keep their text; the outer ones are formatted
  // (too wide for a line, each breaks after its operator).
  EXPECT_NE(out.find("a +  a"), std::string::npos);
  EXPECT_NE(out.find("+\n    a"), std::string::npos);
}

TEST(PrettyFormat, SyntaxErrorsKeepTheirTextByteForByte) {
  const std::string broken = "x = (1,\n   2 +\n      ]  \n";
  auto r = format_code("[1,2]\n" + broken, FormatConfig{});
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("[1, 2]"), std::string::npos) << *r;
  EXPECT_NE(r->find("(1,\n   2 +\n      ]"), std::string::npos) << *r;
}

TEST(PrettyFormat, MatchArmsAlignWhereTheSourceAligned) {
  const std::string aligned = "match x {\n    1   => { a }\n    22  => { b }\n    333 => { c }\n}\n";
  EXPECT_EQ(fmt("match x {\n    1   => {a}\n    22  => {  b }\n    333 => { c }\n}"), aligned);
  EXPECT_EQ(fmt("match x {\n  1  => { a }\n  22 => { b }\n  333 => { c }\n}"), aligned);
  const std::string plain = "match x {\n    1 => { a }\n    22 => { b }\n    333 => { c }\n}\n";
  EXPECT_EQ(fmt("match x {\n  1 => { a }\n  22 => { b }\n  333 => { c }\n}"), plain);
  FormatConfig no_align;
  no_align.align = false;
  EXPECT_EQ(fmt("match x {\n    1   => {a}\n    22  => {  b }\n    333 => { c }\n}", no_align), plain);
  EXPECT_EQ(fmt("match  p { Point{ x ,y } | (a,*rest)|_ if  ok => { 1 } }"),
            "match p { Point{x, y} | (a, *rest) | _ if ok => { 1 } }\n");
}

TEST(PrettyFormat, MultiLineStringsKeepTheirInside) {
  const std::string src = "s = \"\"\"a  \n\n\n\n  b\"\"\"\n";
  EXPECT_EQ(fmt(src), src);
  EXPECT_EQ(fmt("[\"\"\"x  \n\n\ny\"\"\",1]"), "[\"\"\"x  \n\n\ny\"\"\", 1]\n");
}

TEST(PrettyFormatConfig, ReprAndTomlSection) {
  EXPECT_EQ(format_config_repr(FormatConfig{}), "FormatConfig(indent_size=4, line_length=120, align=True)");
  struct TomlCase {
    const char* text;
    std::string result;  // the repr, or the error
  } cases[] = {
      {"", "FormatConfig(indent_size=4, line_length=120, align=True)"},
      {"[lint]\nindent_size = 2\n", "FormatConfig(indent_size=4, line_length=120, align=True)"},
      {"[format]\r\nindent_size = 2\r\nline_length=80\n  align = false  \n",
       "FormatConfig(indent_size=2, line_length=80, align=False)"},
      {"[format]\nindent_size = +8\n# indent_size = 3\n[other]\nindent_size = 5\n[format]\nalign = true",
       "FormatConfig(indent_size=8, line_length=120, align=True)"},
      {"[ format ]\nindent_size = 2", "FormatConfig(indent_size=4, line_length=120, align=True)"},
      {"[format]\nalign = \"true\"", "Invalid align value: \"true\". Expected 'true' or 'false'"},
      {"[format]\nindent_size = 4 # four", "Invalid indent_size value: 4 # four"},
      {"[format]\nline_length = -1", "Invalid line_length value: -1"},
      {"[format]\nline_length = +", "Invalid line_length value: +"},
      {"[format]\nline_length = 18446744073709551616", "Invalid line_length value: 18446744073709551616"},
  };
  for (const TomlCase& c : cases) {
    auto r = format_config_from_toml_section(c.text);
    EXPECT_EQ(r ? format_config_repr(*r) : r.error(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace brisel::tools::pretty
