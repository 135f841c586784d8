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

// A failed format_code is recorded here and its message is returned as text, so the caller's
// comparison shows the error and no missing value is read. ASSERT_TRUE cannot be used because the
// function returns a value.
std::string fmt(const std::string& source, FormatConfig config = {}) {
  auto r = format_code(source, config);
  EXPECT_TRUE(r) << source;
  return r ? *r : std::string("<error: ") + r.error() + ">";
}

// One row of the tables below: a source and the exact text expected for it, final line feed
// included.
struct Case {
  const char* in;
  const char* out;
};

// The results equal the shebang line, copied with its trailing blanks, followed by the formatted
// rest. An empty rest formats to "\n", which is why a shebang that already ends in a line feed
// gets a second one, while one without gets its first.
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

// A line break straight after "[", a trailing comma or a comment after an item puts the list's
// items on separate rows, and a trailing comma is kept. Items such as a+b keep their own text
// inside a list, though the same sum is spaced out as a statement. A ";" survives only between two
// statements on one row; at a row's end it is dropped.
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

// Calls follow the list rules: a break after "(" or a trailing comma gives one argument per row. A
// dict in braces differs, since its first entry must stay on the row of the "{"; with a trailing
// comma just the "}" moves down. In a member chain a line break before "." is kept and the next
// link is indented by one step.
TEST(PrettyFormat, CallsChainsAndLiterals) {
  const Case cases[] = {
      {"f( a ,b )", "f(a, b)\n"},
      {"f( )", "f()\n"},
      {"f(a, b,)", "f(\n    a,\n    b,\n)\n"},
      {"f(\n  a, b)", "f(\n    a,\n    b\n)\n"},
      {"f(a,  # first\n  b)", "f(\n    a,  # first\n    b\n)\n"},
      {"f(x = 1,  y=2)", "f(x=1, y=2)\n"},
      {"g(a, k = 1)", "g(a, k=1)\n"},
      {"dict()", "dict()\n"},
      {"dict( a = 1 )", "dict(a=1)\n"},
      {"dict((k,v))", "dict((k, v))\n"},
      {"dict(pairs)", "dict(pairs)\n"},
      {"dict(pairs, a = 1)", "dict(pairs, a=1)\n"},
      {"dict( **d ,b=2)", "dict(**d, b=2)\n"},
      {"{a:1,**b}", "{a: 1, **b}\n"},
      // A line break straight after "{" would begin a block.
      {"{a: 1,}", "{a: 1,\n}\n"},
      {"x = {a: 1,  # one\n b: 2}", "x = {a: 1,  # one\n    b: 2\n}\n"},
      {"list()", "list()\n"},
      {"list( 1,2 )", "list(1, 2)\n"},
      {"tuple(1,)", "tuple(\n    1,\n)\n"},
      {"set( *xs )", "set(*xs)\n"},
      {"xs.map(f).filter(g)", "xs.map(f).filter(g)\n"},
      {"xs.map(f)\n  .filter(g)", "xs.map(f)\n    .filter(g)\n"},
      {"xs  # all\n  .map( f )", "xs  # all\n    .map(f)\n"},
      {"a . b [ 1 , 2 ] ( x )", "a.b[1, 2](x)\n"},
      {"xs.[+  1].[ 0 : 2 ]", "xs.[+ 1].[0:2]\n"},
      {"- x", "-x\n"},
      {"~ ~x", "~ ~x\n"},
      {"not  x", "not x\n"},
      {"not (x)", "not(x)\n"},
      {"a<b", "a < b\n"},
      {"x  not in  ys", "x not in ys\n"},
      {"~>f", "~> f\n"},
      {"~>  (f, xs)", "~>(f, xs)\n"},
      {"( a+b )", "(a + b)\n"},
      {"return   x", "return x\n"},
      {"return", "return\n"},
      {"raise  E( 1 )", "raise E(1)\n"},
      {"a=b =  1", "a = b = 1\n"},
      {"@memo\nf = (n) => { n }", "@memo\nf = (n) => { n }\n"},
      {"x = { y }", "x = { y }\n"},
      {"x = {\n y }", "x = {\n    y\n}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(c.in), c.out) << c.in;
  // Too long a call without such a break is packed, not split one per row. "frobnicate(alpha,
  // beta," is 23 bytes and fits in 24; adding " gamma" would make 29.
  EXPECT_EQ(fmt("frobnicate(alpha, beta, gamma)", FormatConfig{4, 24, true}), "frobnicate(alpha, beta,\n    gamma)\n");
}

// A body stays on one row or is opened up according to whether the source breaks after "{", and
// members joined by ";" stay joined in both forms. A default value gets blanks around "=" only
// when the parameter or field has a type: b=2, but c: int = 3. A comment between the head and the
// "{" stays there, and the brace stays on the next row.
TEST(PrettyFormat, Declarations) {
  const Case cases[] = {
      {"struct P { x; y }", "struct P { x; y }\n"},
      {"struct P {   }", "struct P {}\n"},
      {"trait T {}", "trait T {}\n"},
      {"struct P {\n  x; y\n}", "struct P {\n    x; y\n}\n"},
      {"struct P {\n  x\n\n\n  y\n}", "struct P {\n    x\n\n    y\n}\n"},
      {"struct P {\n  x:int=1  # one\n  # alone\n  y\n}", "struct P {\n    x: int = 1  # one\n    # alone\n    y\n}\n"},
      {"struct Q extends( A ) implements(B,C) { }", "struct Q extends(A) implements(B, C) {}\n"},
      {"struct V {\n  op +( other ):Vec=>{ other }\n  area(self):float => { 1 }\n}",
       "struct V {\n    op +(other): Vec => { other }\n    area(self): float => { 1 }\n}\n"},
      {"trait T extends(U) {\n  @abstract\n  area(self): float\n}", "trait T extends(U) {\n    @abstract\n    area(self): float\n}\n"},
      {"struct P { f(a, b=2, c:int=3, *rest) => { a } }", "struct P { f(a, b=2, c: int = 3, *rest) => { a } }\n"},
      {"struct P { x: list [ int ]|None; g: ( int ,str )->bool }", "struct P { x: list[int] | None; g: (int, str) -> bool }\n"},
      {"struct P # head\n{ x }", "struct P # head\n{ x }\n"},
      {"enum E { A; B }", "enum E { A; B }\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(c.in), c.out) << c.in;
}

// Where else or finally starts is taken from the source: on the row of the "}" or on the next one.
// After a comment it must be the next row, or the keyword would become part of the comment. The
// bindings of with get blanks around "=", unlike keyword arguments, and their trailing comma is
// dropped.
TEST(PrettyFormat, Statements) {
  const Case cases[] = {
      {"if a {x} elif b {y} else {z}", "if a { x } elif b { y } else { z }\n"},
      {"if a {\n x\n}\nelse { y }", "if a {\n    x\n}\nelse { y }\n"},
      {"if a { x }  # why\nelse { y }", "if a { x }  # why\nelse { y }\n"},
      {"while  i<3 { i = i+1 }", "while i < 3 { i = i + 1 }\n"},
      {"while { a } { b }", "while { a } { b }\n"},
      {"for (a,b) in pairs {}", "for (a, b) in pairs {}\n"},
      {"for x in # all\n xs { x }", "for x in  # all\nxs { x }\n"},
      {"with f=open(p),g=q { }", "with f = open(p), g = q {}\n"},
      {"with f=open(p), { f }", "with f = open(p) { f }\n"},
      {"try { a } except { e:ValueError|KeyError=>{ } }", "try { a } except { e: ValueError | KeyError => {} }\n"},
      {"try { a } except { _ => { } } finally { b }", "try { a } except { _ => {} } finally { b }\n"},
      {"try {\n a\n} except {\n  E => { b }\n  # other\n  _ => { c }\n}\nfinally { d }",
       "try {\n    a\n} except {\n    E => { b }\n    # other\n    _ => { c }\n}\nfinally { d }\n"},
      {"try { a }  # note\nfinally { b }", "try { a }  # note\nfinally { b }\n"},
      {"match x { _ => { 0 } }", "match x { _ => { 0 } }\n"},
      {"match x {\n_ => { 0 } }", "match x {\n    _ => { 0 }\n}\n"},
      {"match x # on x\n{ _ => { 0 } }", "match x # on x\n{ _ => { 0 } }\n"},
      {"f = (x,y):int=>{x}", "f = (x, y): int => { x }\n"},
      {"f = () => { 0 }", "f = () => { 0 }\n"},
      {"pragma( jit . enabled , 2 )", "pragma(jit.enabled, 2)\n"},
      {"pragma( 'tco' ,True )", "pragma('tco', True)\n"},
      {"for x in xs { break; continue }", "for x in xs { break; continue }\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(c.in), c.out) << c.in;
}

// Comments no rule places keep the text of the construct around them.
TEST(PrettyFormat, UnplacedCommentsKeepTheirConstruct) {
  const char* kept[] = {
      "f(  # why\n  a)\n",
      "f(a,\n  # alone\n  b)\n",
      "x = a +  # more\n  b\n",
      "g = (a,  # first\n  b) => { a }\n",
      "x = not  # never\n  y\n",
      "pragma( 'tco'  # on\n)\n",
      "x = [1,\n # one\n 2]\n",
      "x = tuple(a\n# alone\n, b)\n",
      "x = dict(a=1\n  # alone\n)\n",
  };
  for (const char* k : kept) EXPECT_EQ(fmt(k), k) << k;
}

// The first node of `kind` in document order, or a null node.
TSNode find_kind(TSNode node, const char* kind) {
  // The node itself is tested before its children, so an outer match wins over one nested in it.
  if (std::strcmp(ts_node_type(node), kind) == 0) return node;
  // Only named children are visited, so a punctuation or keyword token below the start node is not
  // found.
  for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
    TSNode found = find_kind(ts_node_named_child(node, i), kind);
    if (!ts_node_is_null(found)) return found;
  }
  // A zeroed TSNode has no id, which is what ts_node_is_null tests for.
  return TSNode{};
}

// The rules for nodes that stand inside member chains, converted alone.
TEST(PrettyFormat, SliceBroadcastAndNdRules) {
  // Here out has no final line feed: the node goes through convert_node and layout alone, without
  // the clean-up that format_code applies.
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
    // A TSNode points into its tree, so t has to live until the node has been converted.
    tools_test::ParsedTree t(c.source);
    const TSNode node = find_kind(t.root(), c.kind);
    // Stops the test if the grammar gives no such node, before a null node can reach convert_node.
    ASSERT_FALSE(ts_node_is_null(node)) << c.source;
    Doc d;
    ConvertContext cx(d, t.source(), 4);
    EXPECT_EQ(layout(d, convert_node(cx, node), 80).text, c.out) << c.source;
  }
}

// The sum is 20 bytes, over the width of 16. Breaking at the outer operator is enough, because
// "alpha + beta +" takes 14, so the inner sum stays on one row.
TEST(PrettyFormat, LongSumsBreakAfterTheOperator) {
  EXPECT_EQ(fmt("alpha + beta + gamma", FormatConfig{4, 16, true}), "alpha + beta +\n    gamma\n");
}

TEST(PrettyFormat, DeepNestingKeepsItsText) {
  std::string sum = "a";
  // The two blanks after "+" are a marker: formatting would leave one, so "a +  a" in the output
  // can only be copied source text. Sums nest to the left, which makes the first operators of the
  // text the innermost ones.
  for (int i = 0; i < 20000; ++i) sum += " +  a";
  const std::string out = fmt(sum);
  // The innermost operators keep their text; the outer ones are formatted
  // (too wide for a line, each breaks after its operator).
  EXPECT_NE(out.find("a +  a"), std::string::npos);
  EXPECT_NE(out.find("+\n    a"), std::string::npos);
}

// The formatter converts and prints a file one top-level statement at a
// time; laid out whole, the file's document must give the same text and
// row map (comments joining the statement before them, ";" on one row,
// blank lines, a syntax error among the statements).
TEST(PrettyFormat, StatementAtATimeLaysOutAsTheWholeDocument) {
  const char* sources[] = {
      "",
      "# only a comment",
      "a = 1  # one\n# two\n\n\n# three\nb=2; c =3 # four\nd; # five\n",
      "a; b\n;c\n\nf = (x) => {\n  x +  1  # inc\n}\n# end\n",
      "struct P {\n  x: int\n}\nx = (1,\n   2 +\n      ]  \ny  =  [1,2]\n",
      "if a { b }   # c\n\n\n\nwhile x { y }; z\n",
  };
  for (const char* source : sources) {
    // One tree serves both conversions. Both also use indent 4 and width 88, so a difference can
    // come only from the way the document is split.
    tools_test::ParsedTree tree(source);
    Doc whole_doc;
    DocId top;
    {
      ConvertContext cx(whole_doc, source, 4);
      top = convert_node(cx, tree.root());
    }
    const LayoutResult whole = layout(whole_doc, top, 88);

    Doc doc;
    PieceLayout out(doc, 88);
    // Receives the parts in turn. It refers to the same doc as the converter and the PieceLayout,
    // so clearing it here empties the document that the converter goes on to fill with the next
    // part.
    struct Print final : PartSink {
      Doc& doc;
      PieceLayout& out;
      Print(Doc& d, PieceLayout& o) : doc(d), out(o) {}
      void part(DocId id) override {
        // The id names a node in doc, so it must be printed before clear() drops the nodes.
        out.print(id);
        doc.clear();
      }
    } print(doc, out);
    {
      ConvertContext cx(doc, source, 4);
      convert_source_file_in_parts(cx, tree.root(), print);
    }
    // The text and rows of the separate prints are collected in out, and finish() hands them over
    // after the last part.
    const LayoutResult parts = out.finish();
    EXPECT_EQ(parts.text, whole.text) << source;
    // The alignment pass finds the source row of an output line through the row map, so equal text
    // alone would not be enough.
    EXPECT_EQ(parts.row_map, whole.row_map) << source;
  }
}

// A syntax error does not make format_code fail. The statement before it is still formatted, while
// the broken one keeps its line breaks and its indents of 3 and 6 blanks. The search text ends at
// "]", so the blanks after it are not checked.
TEST(PrettyFormat, SyntaxErrorsKeepTheirTextByteForByte) {
  const std::string broken = "x = (1,\n   2 +\n      ]  \n";
  auto r = format_code("[1,2]\n" + broken, FormatConfig{});
  // Must be an ASSERT, since the lines below read *r.
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("[1, 2]"), std::string::npos) << *r;
  EXPECT_NE(r->find("(1,\n   2 +\n      ]"), std::string::npos) << *r;
}

TEST(PrettyFormat, MatchArmsAlignWhereTheSourceAligned) {
  // The arrows stand in column 8: 4 for the indent, 3 for the longest pattern and 1 blank.
  const std::string aligned = "match x {\n    1   => { a }\n    22  => { b }\n    333 => { c }\n}\n";
  EXPECT_EQ(fmt("match x {\n    1   => {a}\n    22  => {  b }\n    333 => { c }\n}"), aligned);
  // The first two source arrows are both in column 5, which is enough to align the run. The third
  // arm was not aligned but joins in, and being the longest it sets the column.
  EXPECT_EQ(fmt("match x {\n  1  => { a }\n  22 => { b }\n  333 => { c }\n}"), aligned);
  const std::string plain = "match x {\n    1 => { a }\n    22 => { b }\n    333 => { c }\n}\n";
  // The first two source arrows are in columns 4 and 5, so the arms keep single blanks.
  EXPECT_EQ(fmt("match x {\n  1 => { a }\n  22 => { b }\n  333 => { c }\n}"), plain);
  FormatConfig no_align;
  no_align.align = false;
  // The same aligned source as in the first check, but with align off its extra blanks are lost.
  EXPECT_EQ(fmt("match x {\n    1   => {a}\n    22  => {  b }\n    333 => { c }\n}", no_align), plain);
  // The braces of a pattern get no blanks inside, unlike those of the arm's block.
  EXPECT_EQ(fmt("match  p { Point{ x ,y } | (a,*rest)|_ if  ok => { 1 } }"),
            "match p { Point{x, y} | (a, *rest) | _ if ok => { 1 } }\n");
}

// Trailing blanks and runs of empty lines would be cleaned up in code but stay inside a string. In
// the second case the line feeds within the string do not count as a break in the list, so the
// items stay on one row.
TEST(PrettyFormat, MultiLineStringsKeepTheirInside) {
  const std::string src = "s = \"\"\"a  \n\n\n\n  b\"\"\"\n";
  EXPECT_EQ(fmt(src), src);
  EXPECT_EQ(fmt("[\"\"\"x  \n\n\ny\"\"\",1]"), "[\"\"\"x  \n\n\ny\"\"\", 1]\n");
}

TEST(PrettyFormatConfig, ReprAndTomlSection) {
  EXPECT_EQ(format_config_repr(FormatConfig{}), "FormatConfig(indent_size=4, line_length=120, align=True)");
  // Holds either outcome as text, so good and bad sections share one table.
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
    // An error message is compared in full, and it quotes the value as written, down to the
    // quotation marks around "true".
    EXPECT_EQ(r ? format_config_repr(*r) : r.error(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace brisel::tools::pretty
