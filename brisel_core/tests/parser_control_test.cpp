// Control flow and the with statement, match and patterns, structs and
// traits, enums and unions, through the real grammar.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/parser/pure_transforms/control_flow.h"
#include "brisel_core/src/parser/pure_transforms/definitions.h"
#include "brisel_core/src/parser/pure_transforms/patterns.h"
#include "brisel_core/tests/parser_test_support.h"

namespace brisel::parser {
namespace {

using testing::display_source;
using testing::Parsed;
using testing::sketch_source;

// Runs short source strings through the parser and compares a compact text of the resulting ops,
// which pins both the tree shape and the byte spans, written name@start:end with the end
// exclusive. Well-formed programs mostly go in as source and expected pairs through
// expect_sketches, while sketch_source and display_source serve the checks that need the raw text.
// Missing-part messages are reached by handing a transform a node of the wrong kind, or an ERROR
// node from a repaired parse, and reading error(). The with tests also share a process-wide number
// for hidden names, so they compare renumbered text or run in a fresh process.
TEST(ParserControl, Branches) {
  // OpIf gathers the if and elif arms into one tuple of condition and block pairs, and the else
  // block follows as a second argument that is absent when there is no else. The comma before a
  // closing parenthesis marks a one-element tuple. For `if c { a }` the condition is byte 3 to 4
  // and the block, braces included, 5 to 10. Comments inside a block leave no op behind, but they
  // still count in the block's span, as in the 0:21 case.
  testing::expect_sketches({
      {"if c { a }", "OpIf[((c@3:4, OpBlock[a@7:8]@5:10),)]@0:10"},
      {"if c { a } elif d { b } else { e }",
       "OpIf[((c@3:4, OpBlock[a@7:8]@5:10), (d@16:17, OpBlock[b@20:21]@18:23)), OpBlock[e@31:32]@29:34]@0:34"},
      {"if c { a }\nelif d { b }\nelif e { f }",
       "OpIf[((c@3:4, OpBlock[a@7:8]@5:10), (d@16:17, OpBlock[b@20:21]@18:23), "
       "(e@29:30, OpBlock[f@33:34]@31:36))]@0:36"},
      {"while x { y }", "OpWhile[x@6:7, OpBlock[y@10:11]@8:13]@0:13"},
      {"for a, b in xs { a }", "OpFor[(a@4:5, b@7:8), xs@12:14, OpBlock[a@17:18]@15:20]@0:20"},
      {"for x in xs { break; continue }", "OpFor[x@4:5, xs@9:11, OpBlock[OpBreak[], OpContinue[]]@12:31]@0:31"},
      {"{ a; # note\n b }", "OpBlock[a@2:3, b@13:14]@0:16"},
      {"{ # only a comment\n }", "OpBlock[]@0:21"},
      {"x = { 1 }", "SetLocals[(x@0:1,), OpBlock[1]@4:9, false]@0:9"},
  });
}

TEST(ParserControl, ReturnRaiseTry) {
  // The full display is used here because it shows what the sketch leaves out: a bare return
  // carries an explicit None argument, and its byte range stays 0 to 0 although the source is six
  // bytes long. That matches OpReturn[1] below, which is printed without a span.
  EXPECT_EQ(display_source("return"),
            "Program([Op { opcode: OpReturn, args: [None], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }])");
  // OpTry holds the body, the handler list and the finally block, with None when there is no
  // finally. A handler is a triple of type names, bound name and block: `e: A | B` gives ["A",
  // "B"] and "e", while `_` gives an empty type list and None, meaning no type filter and no
  // binding.
  testing::expect_sketches({
      {"f = () => { return 1 }", "SetLocals[(f@0:1,), OpLambda[(), OpBlock[OpReturn[1]]@10:22]@4:22, false]@0:22"},
      {"raise", "OpRaise[]@0:5"},
      {"raise E(1)", "OpRaise[Call(E@6:7)[1]@6:10]@0:10"},
      {"try { a }", "OpTry[OpBlock[a@6:7]@4:9, [], None]@0:9"},
      {"try { a } except { e: A | B => { b } _ => { c } } finally { d }",
       "OpTry[OpBlock[a@6:7]@4:9, [([\"A\", \"B\"], \"e\", OpBlock[b@33:34]@31:36), "
       "([], None, OpBlock[c@44:45]@42:47)], OpBlock[d@60:61]@58:63]@0:63"},
      {"try { a }\nfinally { d }", "OpTry[OpBlock[a@6:7]@4:9, [], OpBlock[d@20:21]@18:23]@0:23"},
  });
  // A lone identifier has none of the parts these transforms look for, so each call stops at its
  // first missing-part check. The node points into the parsed tree, so leaf has to stay in scope
  // for as long as id is used.
  Parsed leaf("x");
  const TSNode id = leaf.find("identifier");
  EXPECT_EQ(transform_while_stmt(id, leaf.text()).error(), "while_stmt requires condition and body");
  EXPECT_EQ(transform_for_stmt(id, leaf.text()).error(), "for_stmt requires var, iterable, and body");
  EXPECT_EQ(transform_try_stmt(id, leaf.text()).error(), "try_stmt: missing body block");
  EXPECT_EQ(transform_except_clause(id, leaf.text()).error(), "except_clause: missing handler block");
  EXPECT_EQ(transform_finally_clause(id, leaf.text()).error(), "finally_clause: missing body block");
  // A repaired `while x`: an ERROR node holding the condition only.
  Parsed w("while x");
  // Just the body is absent here, whereas the identifier above lacks the condition too; both cases
  // share one message.
  EXPECT_EQ(transform_while_stmt(w.find("ERROR"), w.text()).error(), "while_stmt requires condition and body");
  // An error in an except clause comes before a missing body.
  Parsed t("try x except { _ => { 0x1FFFFFFFFFFFFFFFF } }");
  // The hex literal needs more than 64 bits, so converting it fails; these tests use it wherever
  // they need an error from deep inside a construct. Here it must win over "try_stmt: missing body
  // block", which means the handlers are converted before the absent body is reported.
  EXPECT_EQ(transform_try_stmt(t.find("try_stmt"), t.text()).error(),
            "Invalid base-16 number: 0x1FFFFFFFFFFFFFFFF (number too large to fit in target type)");
  // sketch_source reports a failed conversion as "error: " plus the message. The iterable's error
  // has to come through the for statement without added context.
  EXPECT_EQ(sketch_source("for x in 0x1FFFFFFFFFFFFFFFF { }"),
            "error: Invalid base-16 number: 0x1FFFFFFFFFFFFFFFF (number too large to fit in target type)");
}

// The hidden with-names of one conversion, renumbered from the smallest
// number seen, so that the check does not depend on earlier conversions in
// this process.
std::string renumber_with_names(const std::string& text) {
  // Each hidden name: "__with_" then cm, exc or ei, "_" and the number.
  struct Hit {
    // Offset in the text of the first digit, not of the name.
    std::size_t digits_at;
    // Length of the number as it was written. The rebuild needs it because the new number can be
    // shorter, as when 12 becomes 0.
    std::size_t digits_len;
    unsigned long long n;
  };
  // Filled from left to right, an order the rebuilding loop relies on when it copies the text
  // between neighbouring hits.
  std::vector<Hit> hits;
  for (std::size_t at = text.find("__with_"); at != std::string::npos; at = text.find("__with_", at + 1)) {
    // The prefix is seven characters long, so the search for the underscore that ends the kind
    // starts just past it. For "__with_cm_12" at offset 0, sep is 9, the digits start at 10 and
    // end becomes 12.
    const std::size_t sep = text.find('_', at + 7);
    // Another name would need a further underscore, so nothing is left to find and the hits
    // gathered so far stand.
    if (sep == std::string::npos) break;
    std::size_t end = sep + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // No digits follow, so this is not a numbered name and its text stays as it is. Going on would
    // hand std::stoull an empty string, which throws.
    if (end == sep + 1) continue;
    hits.push_back({sep + 1, end - sep - 1, std::stoull(text.substr(sep + 1, end - sep - 1))});
  }
  // Starts at the largest value so that the first hit replaces it. The minimum needs its own pass,
  // since it must be known before the first number is written. Without hits it is not used.
  unsigned long long lowest = ~0ULL;
  for (const Hit& h : hits) lowest = std::min(lowest, h.n);
  std::string out;
  std::size_t last = 0;
  for (const Hit& h : hits) {
    // Copies the text since the previous number, then writes the number shifted down by the
    // lowest. Names numbered 7 and 8 become 0 and 1, so differences between bindings, and which
    // names share a number, survive and are still compared.
    out += text.substr(last, h.digits_at - last) + std::to_string(h.n - lowest);
    last = h.digits_at + h.digits_len;
  }
  // Adds what follows the last number; with no hits, last is 0 and the text comes back unchanged.
  return out + text.substr(last);
}

// Builds the expected sketch for one binding of a with statement. The value and inner arguments
// are sketches themselves, so passing one call's result as inner nests the bindings. The at
// argument is the span of the whole with statement, which the generated ops carry, while the names
// show "@-" in place of a byte span.
std::string with_binding_block(const std::string& name, const std::string& value, const std::string& inner,
                               int n, const std::string& at) {
  // The three hidden names of a binding share one number: cm holds the context manager, exc
  // records whether the body raised, and ei holds the exception information.
  const std::string cm = "__with_cm_" + std::to_string(n) + "@-";
  const std::string exc = "__with_exc_" + std::to_string(n) + "@-";
  const std::string ei = "__with_ei_" + std::to_string(n) + "@-";
  // In order: store the manager, bind the name to the result of __enter__, clear exc, then run the
  // body in two nested trys. The inner one catches everything, sets exc, calls __exit__ with items
  // 0 and 1 of ExcInfo and None, and raises again unless the result is true. The outer one's
  // finally part calls __exit__ with three Nones if exc is still false. The flag is what keeps
  // __exit__ from running a second time after the handler has called it.
  return "OpBlock[SetLocals[(" + cm + ",), " + value + ", false]" + at + ", SetLocals[(" + name +
         "@-,), Call(GetAttr[" + cm + ", \"__enter__\"]" + at + ")[]" + at + ", false]" + at + ", SetLocals[(" +
         exc + ",), false, false]" + at + ", OpTry[OpTry[" + inner + ", [([], None, OpBlock[SetLocals[(" + exc +
         ",), true, false]" + at + ", SetLocals[(" + ei + ",), ExcInfo[]" + at + ", false]" + at +
         ", OpIf[((Not[Call(GetAttr[" + cm + ", \"__exit__\"]" + at + ")[GetItem[" + ei + ", 0]" + at +
         ", GetItem[" + ei + ", 1]" + at + ", None]" + at + "]" + at + ", OpBlock[OpRaise[]" + at + "]" + at +
         "),)]" + at + "]" + at + ")], None]" + at + ", [], OpIf[((Not[" + exc + "]" + at + ", OpBlock[Call(GetAttr[" +
         cm + ", \"__exit__\"]" + at + ")[None, None, None]" + at + "]" + at + "),)]" + at + "]" + at + "]" + at;
}

TEST(ParserControl, WithDesugaring) {
  // The whole source is 23 bytes, and the generated ops of both bindings carry this span. The
  // user's own block keeps its real one, 18 to 23.
  const std::string at = "@0:23";
  const std::string body = "OpBlock[z@20:21]@18:23";
  // The expected text is built from the inside out: b's block wraps the body and takes number 0,
  // then a's block wraps that and takes 1.
  const std::string inner_b = with_binding_block("b", "y@16:17", body, 0, at);
  const std::string outer_a = with_binding_block("a", "x@9:10", inner_b, 1, at);
  // The last binding takes the first number; the first binding's block
  // encloses the others.
  EXPECT_EQ(renumber_with_names(sketch_source("with a = x, b = y { z }")), outer_a);
  // Every conversion takes new numbers.
  const std::string first = sketch_source("with a = x { z }");
  const std::string second = sketch_source("with a = x { z }");
  // The raw texts must differ even though the source is identical; reused hidden names could clash
  // when one with block is nested in another.
  EXPECT_NE(first, second);
  // Once both are shifted to start at 0 they must agree, so the numbers are the sole difference
  // between two conversions.
  EXPECT_EQ(renumber_with_names(first), renumber_with_names(second));
}

// Renumbering hides where the count begins, so this test reads the raw names. It needs a process
// in which nothing has been converted before, because an earlier conversion would already have
// used up 0.
TEST(ParserControl, WithNamesStartAtZeroInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
  // The child process does the conversion and reports through its exit code, 0 when the names are
  // as expected and 1 otherwise. Binding a must have number 1 and b number 0. The absence of "_2"
  // shows that two bindings use up two numbers, not one for each of their hidden names.
  EXPECT_EXIT(
      {
        const std::string s = sketch_source("with a = x, b = y { z }");
        const bool ok = s.find("SetLocals[(__with_cm_1@-,), x@9:10") != std::string::npos &&
                        s.find("SetLocals[(__with_cm_0@-,), y@16:17") != std::string::npos &&
                        s.find("__with_ei_0") != std::string::npos && s.find("__with_exc_1") != std::string::npos &&
                        s.find("_2") == std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The checks have a fixed order. The identifier has neither bindings nor a body, yet the missing
// binding is what gets reported; likewise read_with_binding asks for the name before the value.
// Getting to a later message therefore takes a node that already has the earlier part.
TEST(ParserControl, WithErrors) {
  Parsed leaf("x");
  const TSNode id = leaf.find("identifier");
  EXPECT_EQ(transform_with_stmt(id, leaf.text()).error(), "with_stmt: requires at least one binding");
  EXPECT_EQ(read_with_binding(id, leaf.text()).error(), "with_binding: missing name");
  // A node with a name field but no value field: a union field has both
  // `name` and nothing else.
  Parsed field("union U { A(r) }");
  EXPECT_EQ(read_with_binding(field.find("union_field"), field.text()).error(), "with_binding: missing value");
  // A repaired `with a = 1 x`: a binding without its block.
  Parsed nobody("with a = 1 x");
  EXPECT_EQ(transform_with_stmt(nobody.find("ERROR"), nobody.text()).error(), "with_stmt: missing body block");
  EXPECT_EQ(sketch_source("with a = 0x1FFFFFFFFFFFFFFFF { }"),
            "error: Invalid base-16 number: 0x1FFFFFFFFFFFFFFFF (number too large to fit in target type)");
}

// A case is a triple of pattern, guard and block, with None for a case without a guard. The guard
// is an ordinary converted expression, such as Gt[n@15:16, 0] for `n > 0`.
TEST(ParserMatch, CasesAndPatterns) {
  EXPECT_EQ(sketch_source("match x { 1 => { a } }"),
            "OpMatch[x@6:7, ((PatternLiteral(1), None, OpBlock[a@17:18]@15:20),)]@0:22");
  // A bare name is a binding pattern, not a comparison with a variable, and `_` is the wildcard. A
  // starred name in a tuple becomes the pair ("*", "rest"). A dotted name gives an enum pattern
  // when it stands alone and a struct pattern with a variant when braces follow. The last case
  // shows that a comment between two cases does not become a case.
  testing::expect_sketches({
      {"match x { n => { n } }", "OpMatch[x@6:7, ((PatternVar(\"n\"), None, OpBlock[n@17:18]@15:20),)]@0:22"},
      {"match x { a | b | _ => { 0 } }",
       "OpMatch[x@6:7, ((PatternOr[PatternVar(\"a\"), PatternVar(\"b\"), PatternWildcard], None, "
       "OpBlock[0]@23:28),)]@0:30"},
      {"match x { n if n > 0 => { n } }",
       "OpMatch[x@6:7, ((PatternVar(\"n\"), Gt[n@15:16, 0]@15:20, OpBlock[n@26:27]@24:29),)]@0:31"},
      {"match t { (a, *rest, _) => { a } }",
       "OpMatch[t@6:7, ((PatternTuple[PatternVar(\"a\"), (\"*\", \"rest\"), PatternWildcard], None, "
       "OpBlock[a@29:30]@27:32),)]@0:34"},
      {"match c { Color.Red => { 1 } }",
       "OpMatch[c@6:7, ((PatternEnum { enum_name: \"Color\", variant_name: \"Red\" }, None, OpBlock[1]@23:28),)]@0:30"},
      {"match p { Point{x, y} => { x } }",
       "OpMatch[p@6:7, ((PatternStruct { name: \"Point\", variant: None, fields: [\"x\", \"y\"] }, None, "
       "OpBlock[x@27:28]@25:30),)]@0:32"},
      {"match s { Shape.Circle{r} => { r } }",
       "OpMatch[s@6:7, ((PatternStruct { name: \"Shape\", variant: Some(\"Circle\"), fields: [\"r\"] }, None, "
       "OpBlock[r@31:32]@29:34),)]@0:36"},
      {"match s { \"a\" => { 1 }\n # between\n None => { 2 } }",
       "OpMatch[s@6:7, ((PatternLiteral(\"a\"), None, OpBlock[1]@17:22), (PatternLiteral(None), None, "
       "OpBlock[2]@43:48))]@0:50"},
  });
}

// The transforms are called directly here, with a node that has none of the expected children, so
// each reports the first part it needs under its own prefix.
TEST(ParserMatch, Errors) {
  Parsed leaf("x");
  const TSNode id = leaf.find("identifier");
  const std::string& src = leaf.text();
  EXPECT_EQ(transform_match_expr(id, src).error(), "match_expr: no value");
  EXPECT_EQ(transform_match_case(id, src).error(), "match_case: missing pattern");
  EXPECT_EQ(transform_pattern(id, src).error(), "pattern: no children");
  EXPECT_EQ(transform_pattern_or(id, src).error(), "pattern_or: no patterns");
  EXPECT_EQ(transform_pattern_var(id, src).error(), "pattern_var: no identifier");
  EXPECT_EQ(transform_pattern_literal(id, src).error(), "pattern_literal: no value");
  EXPECT_EQ(transform_pattern_star(id, src).error(), "pattern_star: no identifier");
  EXPECT_EQ(transform_pattern_enum(id, src).error(), "pattern_enum: missing enum_name");
  EXPECT_EQ(transform_pattern_struct(id, src).error(), "pattern_struct: missing struct name");
  Parsed lit("1");
  // The literal node does have a child, of type number, so it gets past the "no identifier" check
  // and fails on the child's type. The message names the type that was found.
  EXPECT_EQ(transform_pattern_var(lit.find("literal"), lit.text()).error(),
            "pattern_var: expected identifier, got number");
  EXPECT_EQ(transform_pattern_star(lit.find("literal"), lit.text()).error(),
            "pattern_star: expected identifier, got number");
  // A repaired `match x { 1 => }`: the pattern without its block.
  Parsed m("match x { 1 => }");
  EXPECT_EQ(transform_match_case(m.find("ERROR"), m.text()).error(), "match_case: missing block");
  // The bad number sits in the pattern, and its error must pass up through the case and the match
  // unchanged.
  EXPECT_EQ(sketch_source("match x { 0x1FFFFFFFFFFFFFFFF => { } }"),
            "error: Invalid base-16 number: 0x1FFFFFFFFFFFFFFFF (number too large to fit in target type)");
}

TEST(ParserDefinitions, Structs) {
  // A field is a tuple of name, whether it has a default, the default and the type. The flag is
  // needed because None is itself a valid default: `x: int = None` gives true and None, while a
  // plain `x` gives false and None.
  EXPECT_EQ(sketch_source("struct Point { x; y = 0 }"),
            "OpStruct[\"Point\", ((\"x\", false, None, None), (\"y\", true, 0, None))]@0:25");
  // The arguments after the fields are traits, bases and methods, and unused trailing ones are
  // left out. With methods but no bases, None holds the bases' place. A method is its name, lambda
  // and static flag. An abstract one has None for the lambda and a fourth item with its parameters
  // and return type, so the body written for area is dropped. Operators are named by parameter
  // count, hence op_neg for `-(self)`. The @memo decorator leaves no trace, and a starred `*self`
  // does not count as a self parameter of a static method.
  testing::expect_sketches({
      {"struct P extends(B) { }", "OpStruct[\"P\", (), [], [\"B\"]]@0:23"},
      {"struct P implements(T, U) { }", "OpStruct[\"P\", (), [\"T\", \"U\"]]@0:29"},
      {"struct P extends(B) implements(T) { x: int = None }",
       "OpStruct[\"P\", ((\"x\", true, None, \"int\"),), [\"T\"], [\"B\"]]@0:51"},
      {"struct P { m(self) => { } }",
       "OpStruct[\"P\", (), [], None, [(\"m\", OpLambda[((\"self\", None, None),), OpBlock[]@22:25]@11:25, "
       "false)]]@0:27"},
      {"struct V { op +(self, o): V => { o }\n op -(self) => { self }\n op not   in(self, x) => { x } }",
       "OpStruct[\"V\", (), [], None, [(\"op_add\", OpLambda[((\"self\", None, None), (\"o\", None, None)), "
       "OpBlock[o@33:34]@31:36, \"V\"]@11:36, false), (\"op_neg\", OpLambda[((\"self\", None, None),), "
       "OpBlock[self@54:58]@52:60]@38:60, false), (\"op_not_in\", OpLambda[((\"self\", None, None), "
       "(\"x\", None, None)), OpBlock[x@88:89]@86:91]@62:91, false)]]@0:93"},
      {"struct S { @abstract area(self): float => { 0 }\n @static make(*self) => { }\n @memo f() => { } }",
       "OpStruct[\"S\", (), [], None, [(\"area\", None, false, (((\"self\", None, None),), \"float\")), "
       "(\"make\", OpLambda[((\"*\", \"self\"),), OpBlock[]@72:75]@49:75, true), "
       "(\"f\", OpLambda[(), OpBlock[]@90:93]@77:93, false)]]@0:95"},
  });
  // The parameter count in operator messages includes self. An init marked both static and
  // abstract is reported as abstract, so that check comes first. The ban on self in static methods
  // also holds for abstract ones. The operator is quoted as written, so the tab in `not\tin` shows
  // up in the message.
  testing::expect_sketches({
      {"struct P { x = 1; y }", "error: non-default field 'y' follows default field"},
      {"struct P { op +(self, a, b) => { } }", "error: invalid operator '+' with 3 param(s)"},
      {"struct P { op ~(self, a) => { } }", "error: invalid operator '~' with 2 param(s)"},
      {"struct P { op not\tin(self, a) => { } }", "error: invalid operator 'not\tin' with 2 param(s)"},
      {"struct P { @abstract init(self) }", "error: init cannot be abstract"},
      {"struct P { @static @abstract init() }", "error: init cannot be abstract"},
      {"struct P { @static init() => { } }", "error: init cannot be static"},
      {"struct P { area(self) }", "error: method 'area' has no body (add @abstract or => {...})"},
      {"struct P { @static make(self) => { } }", "error: @static method 'make' must not have 'self' parameter"},
      {"struct P { @static @abstract make(self) }",
       "error: @static method 'make' must not have 'self' parameter"},
      // An error in a body is reported even when the body is dropped.
      {"struct P { @abstract f() => { 0x1FFFFFFFFFFFFFFFF } }",
       "error: Invalid base-16 number: 0x1FFFFFFFFFFFFFFFF (number too large to fit in target type)"},
      // Members in source order: the earlier member's error first.
      {"struct P { x = 1; y; op +(a, b, c) => { } }", "error: non-default field 'y' follows default field"},
  });
}

TEST(ParserDefinitions, Traits) {
  // The list of base traits is present even when empty, unlike a struct's optional bases. Method
  // parameters are a list here, where a struct has a tuple, and code that reads both must accept
  // either.
  testing::expect_sketches({
      {"trait T { }", "TraitDef[\"T\", [], ()]@0:11"},
      {"trait Shape extends(A, B) { name: str; size = 1 }",
       "TraitDef[\"Shape\", [\"A\", \"B\"], ((\"name\", false, None, \"str\"), (\"size\", true, 1, None))]@0:49"},
      {"trait T { @abstract area(self): float\n show(self) => { 1 } }",
       "TraitDef[\"T\", [], (), [(\"area\", None, false, ([(\"self\", None, None)], \"float\")), "
       "(\"show\", OpLambda[[(\"self\", None, None)], OpBlock[1]@53:58], false)]]@0:60"},
  });
  // The same two mistakes are rejected as in a struct, but with different wording: the field
  // message does not name the field.
  testing::expect_sketches({
      {"trait T { x = 1; y }", "error: trait: non-default field after default field"},
      {"trait T { area(self) }", "error: trait method 'area' has no body (add @abstract or => {...})"},
  });
}

TEST(ParserDefinitions, EnumsAndUnions) {
  // Checked in full because the display spells out the container types. A variant without fields
  // has an empty list, not None, whereas a field without a type has None in the type's place.
  EXPECT_EQ(display_source("union Shape { Circle(r: float); Square(side); Empty }"),
            "Program([Op { opcode: UnionDef, args: [String(\"Shape\"), List([]), List([Tuple([String(\"Circle\"), "
            "List([Tuple([String(\"r\"), String(\"float\")])])]), Tuple([String(\"Square\"), "
            "List([Tuple([String(\"side\"), None])])]), Tuple([String(\"Empty\"), List([])])])], kwargs: {}, "
            "tail: false, start_byte: 0, end_byte: 53 }])");
  // Variant names are case-sensitive, so Red and red can live together, and two variants may use
  // the same field name. A union's arguments are its name, type parameters and variants, with a
  // method list added only when there are methods.
  testing::expect_sketches({
      {"enum Color { Red; Green; Blue }", "EnumDef[\"Color\", (\"Red\", \"Green\", \"Blue\")]@0:31"},
      {"enum E { Red red }", "EnumDef[\"E\", (\"Red\", \"red\")]@0:18"},
      {"union Maybe[T] { Just(value: T); Nothing }",
       "UnionDef[\"Maybe\", [\"T\"], [(\"Just\", [(\"value\", \"T\")]), (\"Nothing\", [])]]@0:42"},
      {"union U { A(x); B(x) }", "UnionDef[\"U\", [], [(\"A\", [(\"x\", None)]), (\"B\", [(\"x\", None)])]]@0:22"},
      {"union U { A\n area(self): float => { 1 } }",
       "UnionDef[\"U\", [], [(\"A\", [])], [(\"area\", OpLambda[((\"self\", None, None),), OpBlock[1]@34:39, "
       "\"float\"]@13:39)]]@0:41"},
  });
  // Duplicate fields are looked for within one variant, duplicate variants and methods across the
  // whole union. The ban on init comes before the name collision check: with a variant and a
  // method both called init, the init message is the one reported.
  testing::expect_sketches({
      {"enum E { }", "error: enum 'E' must have at least one variant"},
      {"enum E { A; A }", "error: enum 'E': duplicate variant 'A'"},
      {"union U { }", "error: union 'U' must have at least one variant"},
      {"union U { A(x, x) }", "error: union 'U' variant 'A': duplicate field 'x'"},
      {"union U { A; A }", "error: union 'U': duplicate variant 'A'"},
      {"union U { A\n init() => { } }", "error: union 'U': no init method -- the variants are the constructors"},
      {"union U { init\n init() => { } }", "error: union 'U': no init method -- the variants are the constructors"},
      {"union U { A\n A() => { } }", "error: union 'U': method 'A' collides with a variant of the same name"},
      {"union U { A\n m() => { }\n m() => { } }", "error: union 'U': duplicate method 'm'"},
      // A field error comes before the variant's own checks.
      {"union U { A; A(x, x) }", "error: union 'U' variant 'A': duplicate field 'x'"},
  });
  // An identifier node has no name field, so each definition stops at its first check, before
  // fields, variants or methods are looked at.
  Parsed leaf("x");
  const TSNode id = leaf.find("identifier");
  EXPECT_EQ(transform_struct_stmt(id, leaf.text()).error(), "struct_stmt: missing name");
  EXPECT_EQ(transform_trait_stmt(id, leaf.text()).error(), "trait_stmt: missing name");
  EXPECT_EQ(transform_enum_stmt(id, leaf.text()).error(), "enum_stmt: missing name");
  EXPECT_EQ(transform_union_stmt(id, leaf.text()).error(), "union_stmt: missing name");
}

// The method name depends on the symbol together with the parameter count, so the table tries
// several symbols with counts on both sides of what is allowed.
TEST(ParserDefinitions, OperatorMethodNames) {
  struct Case {
    const char* symbol;
    // Counts self, so 1 stands for a unary operator and 2 for a binary one.
    std::size_t params;
    const char* name;  // nullptr: no name
  };
  // `+` and `-` have unary names, `~` is unary only and `*` binary only. Extra spaces between
  // `not` and `in` are accepted, and so is a newline with spaces around it, but a newline alone is
  // not.
  for (const Case& c : {Case{"+", 1, "op_pos"}, Case{"+", 2, "op_add"}, Case{"-", 1, "op_neg"},
                        Case{"~", 1, "op_bnot"}, Case{"~", 2, nullptr}, Case{"*", 1, nullptr},
                        Case{"//", 2, "op_floordiv"}, Case{"**", 2, "op_pow"}, Case{"!=", 2, "op_ne"},
                        Case{">>", 2, "op_rshift"}, Case{"in", 2, "op_in"}, Case{"not in", 2, "op_not_in"},
                        Case{"not    in", 2, "op_not_in"}, Case{"not \n in", 2, "op_not_in"},
                        Case{"not\nin", 2, nullptr}, Case{"+", 0, nullptr}, Case{"+", 3, nullptr},
                        Case{"<>", 2, nullptr}}) {
    const auto name = operator_method_name(c.symbol, c.params);
    // A missing name is a valid result here, not an error. In the other branch value_or turns an
    // unexpected miss into "(none)", so the comparison fails with a readable message instead of
    // reading an empty optional. The symbol and count are printed because the cases share one
    // loop.
    if (c.name == nullptr) EXPECT_FALSE(name) << c.symbol << " " << c.params;
    else EXPECT_EQ(name.value_or("(none)"), c.name) << c.symbol << " " << c.params;
  }
}

}  // namespace
}  // namespace brisel::parser
