// Tail-call marking on parsed function bodies, and the argument-list rules
// it is built from.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/tail_calls.h"
#include "brisel_core/tests/semantic_test_support.h"

namespace brisel::semantic {
namespace {

using testing::first_statement;
using testing::parse;
using testing::sketch;

// The names of the marked calls in a tree, in pre-order.
void marked_names(const ir::IR& node, std::vector<std::string>& out) {
  if (const auto* call = node.as<ir::Call>()) {
    if (call->tail) {
      const auto* ref = call->func.as<ir::Ref>();
      out.push_back(ref ? ref->name : "?");
    }
  }
  ir::for_each_child(node, [&](const ir::IR& child) { marked_names(child, out); });
}

std::vector<std::string> marked(std::string_view source) {
  std::vector<std::string> out;
  marked_names(mark_tail_calls(parse(source), false), out);
  return out;
}

using Names = std::vector<std::string>;

TEST(SemanticTailCalls, TailPositionsOfAFunctionBody) {
  struct Case {
    const char* source;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"f = (x) => { g(1); f(x) }", {"f"}},
      {"f = (x) => { if c(x) { g(x) } elif d(x) { h(x) } else { k(x) } }", {"g", "h", "k"}},
      {"f = (x) => { while x { return g(x) }; return h(x) }", {"h"}},
      {"f = (x) => { match x { 1 => { g(x) } n if p(n) => { h(n) } } }", {"g", "h"}},
      {"f = (x) => { obj.m(x) }", {}},
      {"f = (x) => { f(x)(y) }", {}},
      {"f = (x) => { g(f(x)) }", {"g"}},
      {"f = (x) => { y = g(x) }", {}},
      {"f = (x) => { g(k=h(x)) }", {"g"}},
      // Top-level statements are never in tail position.
      {"g(1)", {}},
      {"return f(1)", {}},
      {"if c { f(1) }", {}},
      // A nested lambda starts its own body.
      {"f = (x) => { h((y) => { k(y) }); g(x) }", {"k", "g"}},
  };
  for (const Case& c : cases) EXPECT_EQ(marked(c.source), c.expected) << c.source;
}

TEST(SemanticTailCalls, MarkingIsIdempotentAndClearsStaleMarks) {
  const ir::IR tree = parse("f = (x) => { g(1); if x { h(x) } else { f(x) } }\nk(2)");
  const ir::IR once = mark_tail_calls(tree, false);
  EXPECT_TRUE(ir::ir_eq(mark_tail_calls(once, false), once));

  // A call marked by an earlier stage in a non-tail position loses it.
  ir::IR stale = parse("f = (x) => { g(1); f(x) }");
  auto& body = first_statement(stale).get<ir::Op>().args.at(1).get<ir::Op>().args.at(1).get<ir::Op>();
  body.args.at(0).get<ir::Call>().tail = true;
  EXPECT_EQ(sketch(mark_tail_calls(stale, false)),
            "SetLocals[(f@0:1,), OpLambda[((\"x\", None, None),), OpBlock[Call(g@13:14)[1]@13:17, "
            "Call(f@19:20)[x@21:22]@19:23^tail]@11:25]@4:25, false]@0:25");
  // The input is not changed.
  EXPECT_TRUE(body.args.at(0).get<ir::Call>().tail);
}

TEST(SemanticTailCalls, ShapesOutsideTheRulesAreNotInTailPosition) {
  ir::IR call = parse("f(x)");
  ir::IR f_x = std::move(first_statement(call));
  auto branch3 = [&] { return ir::IR(ir::Tuple{ir::nodes(ir::Bool{true}, f_x.clone(), ir::None{})}); };
  // An if branch of three items and a match case of two are marked false
  // as a whole; a Tuple of branches and cases is rebuilt as a Tuple.
  const ir::Nodes if_args = tail_mark_if_args(
      ir::nodes(ir::Tuple{ir::nodes(branch3(), ir::Tuple{ir::nodes(ir::Bool{true}, f_x.clone())})}), true);
  EXPECT_EQ(sketch(if_args.at(0)), "((true, Call(f@0:1)[x@2:3]@0:4, None), (true, Call(f@0:1)[x@2:3]@0:4^tail))");
  const ir::Nodes match_args = tail_mark_match_args(
      ir::nodes(f_x.clone(), ir::List{ir::nodes(ir::Tuple{ir::nodes(ir::PatternWildcard{}, f_x.clone())})}), true);
  EXPECT_EQ(sketch(match_args.at(0)), "Call(f@0:1)[x@2:3]@0:4");
  EXPECT_EQ(sketch(match_args.at(1)), "[(PatternWildcard, Call(f@0:1)[x@2:3]@0:4)]");
  // The else part follows the flag; a third argument does not.
  const ir::Nodes else_args = tail_mark_if_args(ir::nodes(ir::Tuple{}, f_x.clone(), f_x.clone()), true);
  EXPECT_EQ(sketch(else_args.at(1)), "Call(f@0:1)[x@2:3]@0:4^tail");
  EXPECT_EQ(sketch(else_args.at(2)), "Call(f@0:1)[x@2:3]@0:4");
  // A function's body is in tail position whatever the caller's flag.
  EXPECT_EQ(sketch(tail_mark_function_args(ir::nodes(ir::Tuple{}, f_x.clone())).at(1)),
            "Call(f@0:1)[x@2:3]@0:4^tail");
  EXPECT_TRUE(tail_mark_block_statements({}, true, 0).empty());
  EXPECT_EQ(sketch(tail_mark_block_statements(ir::nodes(f_x.clone()), true, 0).at(0)),
            "Call(f@0:1)[x@2:3]@0:4^tail");
}

}  // namespace
}  // namespace brisel::semantic
