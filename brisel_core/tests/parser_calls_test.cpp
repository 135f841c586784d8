// Calls, member chains, slices, assignments, lambdas, broadcasts and the ND
// forms, import and pragma statements, through the real grammar.
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/parser/pure_transforms/broadcast.h"
#include "brisel_core/src/parser/pure_transforms/calls.h"
#include "brisel_core/src/parser/pure_transforms/definitions.h"
#include "brisel_core/src/parser/pure_transforms/variables.h"
#include "brisel_core/tests/parser_test_support.h"

namespace brisel::parser {
namespace {

using testing::display_source;
using testing::json_source;
using testing::Parsed;
using testing::sketch_source;

// Parses short sources with the real grammar and compares the converted tree as text. Most tests
// use a compact sketch, in which x@0:1 is a name with its byte range and a failure reads as error:
// and the message; display_source and json_source show the full forms where exact fields matter.
// To reach guards inside single transforms, a test parses a tiny source with Parsed, picks a node
// with find and hands it to the transform directly, often an identifier that has no children.
TEST(ParserCalls, CallsAndArguments) {
  // A repeated keyword keeps its first place and takes its last value, so b=1, c=2, b=3 gives b:
  // 3, c: 2. In f(x)(y) the outer call's range covers only its own parentheses, 4:7, while the
  // inner call runs from the name, 0:4.
  testing::expect_sketches({
      {"f()", "Call(f@0:1)[]@0:3"},
      {"f(1, 2)", "Call(f@0:1)[1, 2]@0:7"},
      {"f(a, b=1, c=2)", "Call(f@0:1)[a@2:3]{b: 1, c: 2}@0:14"},
      {"f(b=1, b=2)", "Call(f@0:1)[]{b: 2}@0:11"},
      {"f(b=1, c=2, b=3,)", "Call(f@0:1)[]{b: 3, c: 2}@0:17"},
      {"y = pragma(\"tco\", True)", "SetLocals[(y@0:1,), Pragma[\"tco\", true]@4:23, false]@0:23"},
      {"f(x)(y)", "Call(Call(f@0:1)[x@2:3]@0:4)[y@5:6]@4:7"},
  });
  // A call's callee must be a plain name; other atoms are called through
  // member chains.
  EXPECT_EQ(sketch_source("(f)(x)"), "error: Call without function");
}

// A node's children are listed by index when it has few and by a cursor
// when it has many; comments among them drop out either way. Each source
// has a twin with the comments blanked out (the same offsets).
TEST(ParserCalls, FewAndManyChildrenWithComments) {
  // Counting from 1 to 14 covers short and longer lists without the test having to know at which
  // count the way of listing changes.
  for (int n = 1; n <= 14; ++n) {
    std::string items;
    std::string blank;
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        // Both separators are nine bytes long, so each item has the same offset in the two
        // sources, and the sketches, which carry offsets, can be compared whole.
        items += ", # note\n";
        blank += ",       \n";
      }
      const std::string item = "a" + std::to_string(i);
      items += item;
      blank += item;
    }
    for (const std::string& shape : {std::string("f(@)"), std::string("[@]"), std::string("g = (@) => { 0 }")}) {
      auto with = [&](const std::string& inner) {
        std::string out = shape;
        out.replace(out.find('@'), 1, inner);
        return out;
      };
      const std::string got = sketch_source(with(items));
      EXPECT_EQ(got, sketch_source(with(blank))) << with(items);
      // Two equal error texts would pass the comparison above, so errors are ruled out separately.
      EXPECT_EQ(got.find("error"), std::string::npos) << got;
      // Every item, in order.
      std::size_t at = 0;
      for (int i = 0; i < n && at != std::string::npos; ++i) {
        const std::string name = "a" + std::to_string(i);
        // A hit followed by a digit belongs to a longer name: a search for a1 may land in a10. In
        // that case ++at, which is never zero here, steps one byte on and keeps the loop going.
        // The loop ends on a whole name or on npos.
        do {
          at = got.find(name, at);
        } while (at != std::string::npos && at + name.size() < got.size() &&
                 std::isdigit(static_cast<unsigned char>(got[at + name.size()])) && ++at);
        // Moving past the match makes the next search start behind it, so a name that is out of
        // order counts as not found.
        if (at != std::string::npos) at += name.size();
      }
      EXPECT_NE(at, std::string::npos) << got;
    }
  }
}

TEST(ParserCalls, MembersAndIndexing) {
  // A call inside a member chain has a range that starts at its member, so obj.m(1) is 3:8, not
  // 0:8. Several indices become one tuple. The index -1 stays a Neg operation here, while as a
  // slice bound it is folded to a literal.
  testing::expect_sketches({
      {"obj.attr", "GetAttr[obj@0:3, \"attr\"]"},
      {"obj.m(1)", "Call(GetAttr[obj@0:3, \"m\"])[1]@3:8"},
      {"a.b.c", "GetAttr[GetAttr[a@0:1, \"b\"], \"c\"]"},
      {"obj.items()[0].name",
       "GetAttr[GetItem[Call(GetAttr[obj@0:3, \"items\"])[]@3:11, 0], \"name\"]"},
      {"\"a b\".split(\" \")", "Call(GetAttr[\"a b\", \"split\"])[\" \"]@5:16"},
      {"a[0]", "GetItem[a@0:1, 0]"},
      {"a[i, j]", "GetItem[a@0:1, (i@2:3, j@5:6)]"},
      {"a[-1]", "GetItem[a@0:1, Neg[1]@2:4]"},
      {"[1, 2][0]", "GetItem[ListLiteral[1, 2]@0:6, 0]"},
  });
  // The acceptance form of a method call, in full.
  EXPECT_EQ(display_source("obj.m(1)"),
            "Program([Call { func: Op { opcode: GetAttr, args: [Ref(\"obj\", 0, 3), String(\"m\")], kwargs: {}, "
            "tail: false, start_byte: 0, end_byte: 0 }, args: [Int(1)], kwargs: {}, start_byte: 3, end_byte: 8, "
            "tail: false }])");
}

TEST(ParserCalls, Slices) {
  // A slice has three slots, start, stop and step, and an omitted one is None, so a[::2] fills
  // only the third. The dotted form a.[1:3] gives the same tree as a[1:3]. A slice next to another
  // index becomes an item of the index tuple.
  testing::expect_sketches({
      {"a[1:3]", "GetItem[a@0:1, Slice{1, 3, None}]"},
      {"a[:]", "GetItem[a@0:1, Slice{None, None, None}]"},
      {"a[::2]", "GetItem[a@0:1, Slice{None, None, 2}]"},
      {"a[-1:]", "GetItem[a@0:1, Slice{-1, None, None}]"},
      {"a[::-1]", "GetItem[a@0:1, Slice{None, None, -1}]"},
      {"a[1.5:-2.5]", "GetItem[a@0:1, Slice{Float(1.5), Float(-2.5), None}]"},
      {"a[:-x]", "GetItem[a@0:1, Slice{None, Neg[x@4:5]@3:5, None}]"},  // only literals fold
      {"a.[1:3]", "GetItem[a@0:1, Slice{1, 3, None}]"},
      {"a[1:2, 3]", "GetItem[a@0:1, (Slice{1, 2, None}, 3)]"},
      // A bound keeps its slot whatever colons it holds itself.
      {"a[\"x:y\"::2]", "GetItem[a@0:1, Slice{\"x:y\", None, 2}]"},
      {"a[{1: 2}[1]::2]", "GetItem[a@0:1, Slice{GetItem[DictLiteral[(1, 2)]@2:8, 1], None, 2}]"},
      {"a[:\"x:y\":]", "GetItem[a@0:1, Slice{None, \"x:y\", None}]"},
      {"a[: # stop\n 2]", "GetItem[a@0:1, Slice{None, 2, None}]"},
  });
  Parsed p("x");
  const TSNode leaf = p.find("identifier");
  EXPECT_EQ(transform_index(leaf, p.text()).error(), "index: no children");
  EXPECT_EQ(transform_slice_range(leaf, p.text()).error(), "slice_range: no colons found");
  EXPECT_EQ(transform_fullslice(leaf, p.text()).error(), "fullslice: no children");
  Parsed g("(x)");
  EXPECT_EQ(transform_fullslice(g.find("group"), g.text()).error(), "fullslice: expected slice_range");
  Parsed s("a.[1:2]");
  // Converted on its own, a fullslice gives the bare Slice; the GetItem comes from the member
  // chain around it.
  EXPECT_EQ(testing::sketch(*transform_fullslice(s.find("fullslice"), s.text())), "Slice{1, 2, None}");
}

TEST(ParserAssignment, TargetsAndChains) {
  EXPECT_EQ(display_source("x = 1"),
            "Program([Op { opcode: SetLocals, args: [Tuple([Ref(\"x\", 0, 1)]), Int(1), Bool(false)], "
            "kwargs: {}, tail: false, start_byte: 0, end_byte: 5 }])");
  // The JSON form wraps each node in an object whose single key is the node's kind, and writes a
  // Ref as an array of name, start and end.
  EXPECT_EQ(json_source("x = 1"),
            R"({"Program":[{"Op":{"opcode":"SetLocals","args":[{"Tuple":[{"Ref":["x",0,1]}]},{"Int":1},)"
            R"({"Bool":false}],"kwargs":{},"tail":false,"start_byte":0,"end_byte":5}}]})");
  // The last argument of SetLocals is true for the unpacking targets here, and also for a single
  // name in parentheses, as in (a) = t. A chain nests to the right, so the value 0 sits in the
  // innermost SetLocals, and all three share the range 0:13. Members of a target before the last
  // are read as usual, and only the last becomes SetAttr or SetItem. Decorators wrap from the
  // inside out: @a @b x = v calls b on v first, then a on the result.
  testing::expect_sketches({
      {"a, b = t", "SetLocals[(a@0:1, b@3:4), t@7:8, true]@0:8"},
      {"(a, b) = t", "SetLocals[(a@1:2, b@4:5), t@9:10, true]@0:10"},
      {"(a) = t", "SetLocals[(a@1:2,), t@6:7, true]@0:7"},
      {"a, (b, c) = t", "SetLocals[(a@0:1, (b@4:5, c@7:8)), t@12:13, true]@0:13"},
      {"first, *rest = xs", "SetLocals[(first@0:5, (\"*\", \"rest\")), xs@15:17, true]@0:17"},
      {"a = b = c = 0",
       "SetLocals[(a@0:1,), SetLocals[(b@4:5,), SetLocals[(c@8:9,), 0, false]@0:13, false]@0:13, false]@0:13"},
      {"o.x = 5", "SetAttr[o@0:1, \"x\", 5]@0:7"},
      {"o.a.b = 5", "SetAttr[GetAttr[o@0:1, \"a\"], \"b\", 5]@0:9"},
      {"m[k] = v", "SetItem[m@0:1, k@2:3, v@7:8]@0:8"},
      {"m[i, j] = v", "SetItem[m@0:1, (i@2:3, j@5:6), v@10:11]@0:11"},
      {"m[1:] = v", "SetItem[m@0:1, Slice{1, None, None}, v@8:9]@0:9"},
      {"o.a.b[i] = v", "SetItem[GetAttr[GetAttr[o@0:1, \"a\"], \"b\"], i@6:7, v@11:12]@0:12"},
      {"m.[1:2] = v", "SetItem[m@0:1, Slice{1, 2, None}, v@10:11]@0:11"},
      // Members before the last one are built as in any chain.
      {"o.m().x = 5", "SetAttr[Call(GetAttr[o@0:1, \"m\"])[]@1:5, \"x\", 5]@0:11"},
      {"xs.[+ 1][0] = v", "SetItem[Broadcast{xs@0:2, \"+\", 1, Binary}, 0, v@14:15]@0:15"},
      {"@d x = v", "SetLocals[(x@3:4,), Call(d@1:2)[v@7:8], false]@0:8"},
      {"@a @b x = v", "SetLocals[(x@6:7,), Call(a@1:2)[Call(b@4:5)[v@10:11]], false]@0:11"},
      {"y", "y@0:1"},
  });
}

TEST(ParserAssignment, Errors) {
  EXPECT_EQ(sketch_source("@d a = b = v"), "error: decorators not supported on chained assignments");
  // A target whose last member stores nowhere is refused by its kind.
  EXPECT_EQ(sketch_source("o.m() = 5"), "error: setattr: cannot assign to a callattr member");
  // The kind named depends on how the call was written: f(x) ends in a call_member, while the
  // method call o.m() above is a single callattr.
  EXPECT_EQ(sketch_source("f(x) = 1"), "error: setattr: cannot assign to a call_member member");
  EXPECT_EQ(sketch_source("xs.[+ 1] = 2"), "error: setattr: cannot assign to a broadcast member");
  // The value is built before the targets.
  EXPECT_EQ(sketch_source("a[0x1FFFFFFFFFFFFFFFF] = 0b1111111111111111111111111111111111111111111111111111111111111111"),
            "error: Invalid base-2 number: 0b1111111111111111111111111111111111111111111111111111111111111111 "
            "(number too large to fit in target type)");
  Parsed p("x");
  EXPECT_EQ(transform_assignment(p.find("identifier"), p.text()).error(),
            "assignment requires at least lvalue and rvalue");
  EXPECT_EQ(transform_setattr(p.find("identifier"), p.text()).error(), "setattr: no children");
}

TEST(ParserLambdas, ParametersAndBodies) {
  // An ordinary parameter is a triple of name, default and type, and a variadic one is the pair of
  // a star and its name. A default of None looks the same as no default, as x = None and the plain
  // n show. Types are kept as source text, so list[int] | None is one string. A return type is
  // added as a third argument only when it is written.
  testing::expect_sketches({
      {"() => { }", "OpLambda[(), OpBlock[]@6:9]@0:9"},
      {"(a, b = 1, *rest): int => { a }",
       "OpLambda[((\"a\", None, None), (\"b\", 1, None), (\"*\", \"rest\")), OpBlock[a@28:29]@26:31, \"int\"]@0:31"},
      {"(x: int = 0) => { x }", "OpLambda[((\"x\", 0, \"int\"),), OpBlock[x@18:19]@16:21]@0:21"},
      {"(x = None) => { x }", "OpLambda[((\"x\", None, None),), OpBlock[x@16:17]@14:19]@0:19"},
      {"(x = y) => { x }", "OpLambda[((\"x\", y@5:6, None),), OpBlock[x@13:14]@11:16]@0:16"},
      {"(x: list[int] | None) => { x }",
       "OpLambda[((\"x\", None, \"list[int] | None\"),), OpBlock[x@27:28]@25:30]@0:30"},
      {"(f: (int, str) -> bool) => { f }",
       "OpLambda[((\"f\", None, \"(int, str) -> bool\"),), OpBlock[f@29:30]@27:32]@0:32"},
      {"inc = (n) => { n + 1 }",
       "SetLocals[(inc@0:3,), OpLambda[((\"n\", None, None),), OpBlock[Add[n@15:16, 1]@15:20]@13:22]@6:22, "
       "false]@0:22"},
  });
  Parsed p("(*rest) => { rest }");
  EXPECT_EQ(testing::sketch(*transform_node(p.find("variadic_param"), p.text())), "(\"*\", \"rest\")");
  Parsed leaf("x");
  EXPECT_EQ(transform_lambda_expr(leaf.find("identifier"), leaf.text()).error(), "Lambda without body");
  EXPECT_EQ(transform_variadic_param(leaf.find("identifier"), leaf.text()).error(),
            "variadic_param: no identifier found");
}

TEST(ParserBroadcast, MemberForms) {
  // A sketch lists target, operator or function, operand and kind. After if, a comparison splits
  // into operator and operand, while a plain condition such as ok takes the operator's place. A
  // nested broadcast becomes a lambda with the one parameter __bcast_x__ as its target; that name
  // shows @- instead of a range because it stands nowhere in the source.
  testing::expect_sketches({
      {"xs.[* 2]", "Broadcast{xs@0:2, \"*\", 2, Binary}"},
      {"xs.[and ok]", "Broadcast{xs@0:2, \"and\", ok@8:10, Binary}"},
      {"xs.[not]", "Broadcast{xs@0:2, \"not\", -, Unary}"},
      {"xs.[abs]", "Broadcast{xs@0:2, \"abs\", -, Unary}"},
      {"xs.[if > 0]", "Broadcast{xs@0:2, \">\", 0, If}"},
      {"xs.[if not]", "Broadcast{xs@0:2, \"not\", -, If}"},
      {"xs.[if ok]", "Broadcast{xs@0:2, ok@7:9, -, If}"},
      {"xs.[f]", "Broadcast{xs@0:2, f@4:5, -, Lambda}"},
      {"xs.[(x) => { x }]",
       "Broadcast{xs@0:2, OpLambda[((\"x\", None, None),), OpBlock[x@13:14]@11:16]@4:16, -, Lambda}"},
      {"xs.[~~ f]", "Broadcast{xs@0:2, NdRecursion[f@7:8, None], -, NDRecursion}"},
      {"xs.[.[+ 1]]",
       "Broadcast{xs@0:2, OpLambda[((\"__bcast_x__\", None),), Broadcast{__bcast_x__@-, \"+\", 1, Binary}], -, "
       "Lambda}"},
      {"xs.[.[.[- 1]]]",
       "Broadcast{xs@0:2, OpLambda[((\"__bcast_x__\", None),), Broadcast{__bcast_x__@-, "
       "OpLambda[((\"__bcast_x__\", None),), Broadcast{__bcast_x__@-, \"-\", 1, Binary}], -, Lambda}], -, "
       "Lambda}"},
      {"a.b.[+ 1]", "Broadcast{GetAttr[a@0:1, \"b\"], \"+\", 1, Binary}"},
  });
}

TEST(ParserBroadcast, TargetlessFormsAndGuards) {
  // The target-less form, as for a broadcast converted on its own.
  auto bare = [](const char* src) {
    // Only the broadcast node is converted, without the xs in front of it, so the target prints as
    // a dash.
    Parsed p(src);
    auto r = transform_node(p.find("broadcast"), p.text());
    return r ? testing::sketch(*r) : "error: " + r.error();
  };
  EXPECT_EQ(bare("xs.[* 2]"), "Broadcast{-, \"*\", 2, Binary}");
  EXPECT_EQ(bare("xs.[not]"), "Broadcast{-, \"not\", -, Unary}");
  // Without a target the function stays a plain f, whereas the member form wraps it in an
  // NdRecursion.
  EXPECT_EQ(bare("xs.[~~ f]"), "Broadcast{-, f@7:8, -, NDRecursion}");
  EXPECT_EQ(bare("xs.[if > 0]"), "Broadcast{-, [], -, If}");
  EXPECT_EQ(bare("xs.[.[+ 1]]"), "Broadcast{-, Broadcast{-, \"+\", 1, Binary}, -, Lambda}");

  Parsed p("x");
  const TSNode leaf = p.find("identifier");
  EXPECT_EQ(transform_broadcast(leaf, p.text()).error(), "broadcast: no children");
  struct Guard {
    NodeKind form;
    bool member;
    const char* error;
  };
  // The form is passed apart from the node, so one childless identifier can stand in for every
  // form. The member flag decides whether a target is supplied, and with it the wording:
  // broadcast_binary reports too few children with a target, and a missing operator and expression
  // without one.
  for (const Guard& g : {Guard{NodeKind::k_broadcast_if, true, "broadcast_if: no condition"},
                         Guard{NodeKind::k_broadcast_unary, true, "broadcast_unary: no operator"},
                         Guard{NodeKind::k_broadcast_binary, true, "broadcast_binary: not enough children"},
                         Guard{NodeKind::k_broadcast_nd_recursion, true, "broadcast_nd_recursion: no lambda"},
                         Guard{NodeKind::k_broadcast_binary, false, "broadcast_binary: expected operator and expression"},
                         Guard{NodeKind::k_broadcast_nd_recursion, false, "broadcast_nd_recursion: no expression"}}) {
    ir::OptionalIR target;
    if (g.member) target = ir::IR(ir::Ref{"xs", 0, 2});
    auto r = transform_broadcast_op(g.form, std::move(target), leaf, p.text());
    EXPECT_EQ(r ? testing::sketch(*r) : r.error(), g.error);
  }
}

TEST(ParserBroadcast, NdForms) {
  // A single argument is followed by None in the second place, whether or not it was written in
  // parentheses, while ~~() has no arguments at all and three arguments are passed on as they are.
  // In ~~(x) => { x } the parentheses belong to the lambda, so the whole lambda is the one
  // argument.
  testing::expect_sketches({
      {"~~(seed, f)", "NdRecursion[seed@3:7, f@9:10]"},
      {"~~(f)", "NdRecursion[f@3:4, None]"},
      {"~~()", "NdRecursion[]"},
      {"~~(a, b, c)", "NdRecursion[a@3:4, b@6:7, c@9:10]"},
      {"~~(x) => { x }", "NdRecursion[OpLambda[((\"x\", None, None),), OpBlock[x@11:12]@9:14]@2:14, None]"},
      {"~>(data, f)", "NdMap[data@3:7, f@9:10]"},
      {"~> f", "NdMap[f@3:4, None]"},
      // One parenthesised expression is a group to the grammar: one argument.
      {"~>(f)", "NdMap[f@3:4, None]"},
      {"~>(a + b)", "NdMap[Add[a@3:4, b@7:8]@3:8, None]"},
      {"x = ~[]", "SetLocals[(x@0:1,), NdEmptyTopos[], false]@0:7"},
  });
  // The form without parentheses takes a bare name such as f, but not a member chain.
  EXPECT_EQ(sketch_source("~> obj.f"), "error: nd_map: no arguments or function found");
  Parsed p("x");
  EXPECT_EQ(transform_nd_recursion(p.find("identifier"), p.text()).error(),
            "nd_recursion: no arguments or lambda found");
}

TEST(ParserStatements, ImportAndPragma) {
  testing::expect_sketches({
      {"import(\"math\")", "SetLocals[(Identifier(\"math\"),), Call(import@0:6)[\"math\"]@0:14, false]@0:14"},
      {"import('.util')", "SetLocals[(Identifier(\"util\"),), Call(import@0:6)[\".util\"]@0:15, false]@0:15"},
      {"import(\"..pkg\")", "SetLocals[(Identifier(\"pkg\"),), Call(import@0:6)[\"..pkg\"]@0:15, false]@0:15"},
      // Not a bare import statement: left to the ordinary conversion.
      {"import(\"a\", \"b\")", "Call(import@0:6)[\"a\", \"b\"]@0:16"},
      {"import(\"a\", lazy=True)", "Call(import@0:6)[\"a\"]{lazy: true}@0:22"},
      {"import(name)", "Call(import@0:6)[name@7:11]@0:12"},
      {"m = import(\"math\")", "SetLocals[(m@0:1,), Call(import@4:10)[\"math\"]@4:18, false]@0:18"},
      {"pragma(\"jit\", True, 3)", "Pragma[\"jit\", true, 3]@0:22"},
      {"pragma(Mode.fast)", "Pragma[\"fast\"]@0:17"},
  });
  // A dotted name gives no single name to bind, so the user has to choose one. Leading dots do not
  // count towards this: ..pkg is accepted above, while ..a.b is refused.
  EXPECT_EQ(sketch_source("import(\"os.path\")"),
            "error: ambiguous module name 'os.path', use: name = import(\"os.path\")");
  EXPECT_EQ(sketch_source("import(\"..a.b\")"),
            "error: ambiguous module name '..a.b', use: name = import(\"..a.b\")");
  EXPECT_EQ(sketch_source("import(\"\")"), "error: import: empty module spec");
  // A spec the loader refuses gets the loader's text, not advice to write
  // the assignment form, which would fail with it.
  EXPECT_EQ(sketch_source("import(\"...\")"),
            "error: invalid relative import: '...'\n  relative imports require a module name after the dots");
  EXPECT_EQ(sketch_source("import(\"./lib/utils.brs\")"),
            "error: file paths in import() are no longer supported: './lib/utils.brs'\n"
            "  use a bare name instead: import(\"utils\")");
  EXPECT_EQ(sketch_source("import(\"utils.brs\")"),
            "error: file extensions in import() are no longer supported: 'utils.brs'\n"
            "  use: import(\"utils\", protocol=\"brs\") or import(\"utils\")");
  EXPECT_EQ(sketch_source("pragma(\"x\", 0x1FFFFFFFFFFFFFFFF)"),
            "error: Invalid base-16 number: 0x1FFFFFFFFFFFFFFFF (number too large to fit in target type)");
  Parsed p("x");
  EXPECT_EQ(transform_pragma_qualified(p.find("identifier"), p.text()).error(),
            "pragma_qualified: expected namespace.attr");
}

}  // namespace
}  // namespace brisel::parser
