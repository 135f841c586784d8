// The optimisation passes on parsed source: constant folding, dead-code
// elimination, block flattening, strength reduction and the pass manager.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"
#include "brisel_core/src/semantic/passes/block_flattening.h"
#include "brisel_core/src/semantic/passes/blunt_code.h"
#include "brisel_core/src/semantic/passes/constant_folding.h"
#include "brisel_core/src/semantic/passes/dead_code_elimination.h"
#include "brisel_core/src/semantic/passes/pass_manager.h"
#include "brisel_core/src/semantic/passes/strength_reduction.h"
#include "brisel_core/tests/semantic_test_support.h"

namespace brisel::semantic::passes {
namespace {

using testing::first_statement;
using testing::parse;
using testing::sketch;

struct Case {
  const char* source;
  const char* expected;
};

void expect_pass(ir::IR (*pass)(ir::IR), const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(sketch(pass(parse(c.source))), c.expected) << c.source;
}

TEST(SemanticConstantFolding, Arithmetic) {
  expect_pass(constant_folding, {
      {"7 // -2", "-4"},
      {"7 % -2", "-1"},
      {"-7 % 2", "1"},
      {"7.5 // 2", "Float(3.0)"},
      {"-7.5 % 2", "Float(0.5)"},
      {"1 / 2", "Float(0.5)"},
      {"4 / 2", "Float(2.0)"},
      {"5 - 7.5", "Float(-2.5)"},
      {"-0.0", "Float(-0.0)"},
      {"(1 + 2) * 3", "9"},
      {"1 / 0", "TrueDiv[1, 0]@0:5"},
      {"1 // 0.0", "FloorDiv[1, Float(0.0)]@0:8"},
      {"5 % 0", "Mod[5, 0]@0:5"},
      {"2.0 / -0.0", "TrueDiv[Float(2.0), Float(-0.0)]@0:10"},
      {"2 ** 10", "1024"},
      {"3 ** 20", "3486784401"},
      {"0 ** 0", "1"},
      {"2 ** -1", "Float(0.5)"},
      {"2 ** 21", "Pow[2, 21]@0:7"},
      {"10 ** 19", "Pow[10, 19]@0:8"},
      {"9223372036854775807 + 1", "Add[9223372036854775807, 1]@0:23"},
      {"-9223372036854775807 - 2", "Sub[-9223372036854775807, 2]@0:24"},
      {"4611686018427387904 * 2", "Mul[4611686018427387904, 2]@0:23"},
      {"1 << 3", "8"},
      {"-16 >> 2", "-4"},
      {"1 << 63", "LShift[1, 63]@0:7"},
      {"-1 << 63", "-9223372036854775808"},
      {"1 << 64", "LShift[1, 64]@0:7"},
      {"8 >> -1", "RShift[8, -1]@0:7"},
      {"~5", "-6"},
      {"6 & 3", "2"},
      {"6 | 3", "7"},
      {"6 ^ 3", "5"},
      {"x + 1", "Add[x@0:1, 1]@0:5"},
  });
}

TEST(SemanticConstantFolding, TextsLogicAndComparisons) {
  expect_pass(constant_folding, {
      {"\"ab\" * 3", "\"ababab\""},
      {"3 * \"ab\"", "\"ababab\""},
      {"\"ab\" * 0", "\"\""},
      {"\"ab\" * -1", "Mul[\"ab\", -1]@0:9"},
      {"\"ab\" * 2.0", "Mul[\"ab\", Float(2.0)]@0:10"},
      {"\"a\" + \"b\"", "\"ab\""},
      {"\"a\" + 1", "Add[\"a\", 1]@0:7"},
      {"True + 1", "Add[true, 1]@0:8"},
      {"1 and 2", "true"},
      {"0 or 0.0", "false"},
      {"not 0", "true"},
      {"not \"\"", "true"},
      {"not (2 > 3)", "true"},
      {"not b\"\"", "Not[Bytes([])]"},
      {"1 == 1.0", "true"},
      {"1 != 1.0", "false"},
      {"\"abc\" < \"abd\"", "true"},
      {"\"ab\" < \"abc\"", "true"},
      {"\"b\" >= \"abc\"", "true"},
      {"True > False", "true"},
      {"None == None", "Eq[None, None]@0:12"},
      {"True == 1", "Eq[true, 1]@0:9"},
      {"\"1\" == 1", "Eq[\"1\", 1]@0:8"},
  });
}

TEST(SemanticConstantFolding, BoundsAndUnorderedFloats) {
  // A repetition may make at most 1 MiB.
  ir::IR at_bound = constant_folding(parse("\"ab\" * 524288"));
  ASSERT_TRUE(first_statement(at_bound).is<ir::String>());
  EXPECT_EQ(first_statement(at_bound).get<ir::String>().value.size(), kMaxFoldedTextBytes);
  EXPECT_TRUE(first_statement(constant_folding(parse("\"ab\" * 524289"))).is<ir::Op>());
  EXPECT_TRUE(first_statement(constant_folding(parse("\"ab\" * 9223372036854775807"))).is<ir::Op>());
  EXPECT_TRUE(first_statement(constant_folding(parse("\"\" * 9223372036854775807"))).is<ir::String>());

  // Comparisons with a NaN (made by an earlier fold) stay, Eq and Ne too.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const char* source : {"x == 1", "x != 1.0", "x < 2"}) {
    ir::IR tree = parse(source);
    first_statement(tree).get<ir::Op>().args.at(0) = ir::Float{nan};
    EXPECT_TRUE(first_statement(constant_folding(std::move(tree))).is<ir::Op>()) << source;
  }
  // Arity is checked: an Add with one argument stays.
  ir::IR one = parse("1 + 2");
  first_statement(one).get<ir::Op>().args.pop_back();
  EXPECT_EQ(sketch(constant_folding(std::move(one))), "Add[1]@0:5");
  // Pos keeps any literal.
  EXPECT_EQ(sketch(constant_folding(parse("+\"s\""))), "\"s\"");
}

TEST(SemanticDeadCode, Branches) {
  expect_pass(dead_code_elimination, {
      {"if 0 { a } elif None { b } elif \"\" { c } else { d }", "OpBlock[d@48:49]@46:51"},
      {"if 0 { a } elif None { b }", "None"},
      {"if 1 { a } elif x { b }", "OpBlock[a@7:8]@5:10"},
      {"if 0 { a } elif x { b }", "OpIf[((0, OpBlock[a@7:8]@5:10), (x@16:17, OpBlock[b@20:21]@18:23))]@0:23"},
      {"while False { a }", "None"},
      {"while 0.0 { a }", "None"},
      {"while \"\" { a }", "None"},
      {"while True { a }", "OpWhile[true, OpBlock[a@13:14]@11:16]@0:16"},
      {"{ }", "None"},
      {"x = { }", "SetLocals[(x@0:1,), None, false]@0:7"},
  });
}

TEST(SemanticDeadCode, MatchCases) {
  expect_pass(dead_code_elimination, {
      // A truthy guard on a wildcard: only that case, then its body after
      // the subject (or the body alone for a literal subject).
      {"match x { _ if 1 => { 2 } }", "OpBlock[x@6:7, OpBlock[2]@20:25]"},
      {"match 5 { _ if True => { 2 } }", "OpBlock[2]@23:28"},
      {"match x { 1 if False => { a } n if True => { b } _ => { c } }",
       "OpMatch[x@6:7, ((PatternVar(\"n\"), None, OpBlock[b@45:46]@43:48),)]@0:61"},
      {"match x { 1 => { a } _ => { b } 2 => { c } }",
       "OpMatch[x@6:7, ((PatternLiteral(1), None, OpBlock[a@17:18]@15:20), "
       "(PatternWildcard, None, OpBlock[b@28:29]@26:31))]@0:44"},
      // All guards false: every case stays.
      {"match x { 1 if False => { a } 2 if 0 => { b } }",
       "OpMatch[x@6:7, ((PatternLiteral(1), false, OpBlock[a@26:27]@24:29), "
       "(PatternLiteral(2), 0, OpBlock[b@42:43]@40:45))]@0:47"},
      // A lone unguarded variable case is not collapsed.
      {"match x { n => { 1 } }", "OpMatch[x@6:7, ((PatternVar(\"n\"), None, OpBlock[1]@15:20),)]@0:22"},
      {"match x { n if p(n) => { 1 } }",
       "OpMatch[x@6:7, ((PatternVar(\"n\"), Call(p@15:16)[n@17:18]@15:19, OpBlock[1]@23:28),)]@0:30"},
  });
}

ir::IR flatten_first(ir::IR tree) { return block_flattening(std::move(first_statement(tree))); }

TEST(SemanticBlockFlattening, InnerBlocks) {
  expect_pass(flatten_first, {
      {"{ a; { b; c }; d }", "OpBlock[a@2:3, b@7:8, c@10:11, d@15:16]@0:18"},
      {"{ a; { b = 1; c }; d }", "OpBlock[a@2:3, OpBlock[SetLocals[(b@7:8,), 1, false]@7:12, c@14:15]@5:17, d@19:20]@0:22"},
      {"{ a; { { b = 1 }; c } }", "OpBlock[a@2:3, OpBlock[OpBlock[SetLocals[(b@9:10,), 1, false]@9:14]@7:16, c@18:19]@5:21]@0:23"},
      {"{ a; { [() => { b = 1 }]; c } }",
       "OpBlock[a@2:3, ListLiteral[OpLambda[(), OpBlock[SetLocals[(b@16:17,), 1, false]@16:21]@14:23]@8:23]@7:24, "
       "c@26:27]@0:31"},

      // An empty block in last place gives the block's value and stays.
      {"{ a; { } }", "OpBlock[a@2:3, OpBlock[]@5:8]@0:10"},
      {"{ { }; a }", "OpBlock[a@7:8]@0:10"},
  });
  // A Program splices its blocks too.
  EXPECT_EQ(sketch(block_flattening(parse("a\n{ b; c }"))), "a@0:1; b@4:5; c@7:8");
  EXPECT_FALSE(contains_set_locals(parse("g(() => { b = 1 })")));
}

TEST(SemanticStrengthReduction, BoolOperands) {
  expect_pass(strength_reduction, {
      {"True and False", "false"},
      {"False or True", "true"},
      {"False or 1", "Or[false, 1]@0:10"},
      {"True and True and x", "And[true, x@18:19]@0:19"},
  });
}

// A pass that counts the rounds it takes part in.
unsigned g_rounds = 0;
std::string_view counting_name() { return "counting"; }
ir::IR counting_run(ir::IR tree) {
  ++g_rounds;
  return tree;
}
const OptimizationPass kCounting{counting_name, counting_run};

unsigned rounds_for(ir::IR tree) {
  PassManager manager = standard_pass_manager();
  manager.passes.push_back(&kCounting);
  g_rounds = 0;
  (void)manager.run(std::move(tree));
  return g_rounds;
}

TEST(SemanticPassManager, FixpointOrTenRounds) {
  EXPECT_EQ(rounds_for(parse("x + 1")), 1u);
  // Round one decides the chain, round two splices the chosen block into
  // the program, round three finds nothing to do.
  EXPECT_EQ(rounds_for(parse("if 0 { a } elif 1 { b } else { c }")), 3u);
  // A NaN never equals its copy.
  ir::IR nan = parse("x");
  first_statement(nan) = ir::Float{std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(rounds_for(std::move(nan)), 10u);

  const PassManager standard = standard_pass_manager();
  std::vector<std::string_view> names;
  for (const OptimizationPass* p : standard.passes) names.push_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"blunt_code", "constant_folding", "strength_reduction",
                                                   "block_flattening", "dead_code_elimination"}));
  EXPECT_EQ(standard.max_iterations, 10u);
  // The passes feed each other across rounds.
  EXPECT_EQ(sketch(standard.run(parse("if 2 > 3 { a } elif not (1 == 2) { { b; c } } else { d }"))),
            "b@37:38; c@40:41");
}

bool rewrites_somewhere(const OptimizationPass& pass, const ir::IR& node) {
  bool found = pass.rewrites_at(node);
  // The manager asks only at the kinds the pass names.
  if (!(pass.rewrites_kinds & kind_bit(node.kind()))) {
    EXPECT_FALSE(found) << pass.name() << " at a " << ir::kind_name(node.kind());
  }
  ir::for_each_child(node, [&](const ir::IR& child) { found = found || rewrites_somewhere(pass, child); });
  return found;
}

// Sources on which the passes rewrite, decline, or rewrite only after
// another pass has run (the if chains and matches take every path of their
// rewrites).
const std::vector<const char*> kPassSources = {
    "x + 1",
    "1 + 2",
    "\"a\" * 3",
    "1 / 0",
    "not (a == b)",
    "not (a < b)",
    "True and False",
    "x and not x",
    "x or y",
    "if 1 { a } else { b }",
    "if 0 { a } elif x { b }",
    "if 0 { a } elif 0 { b }",
    "if x { a } elif 0 { b }",
    "while False { a }",
    "while x { a }",
    "{ a; { b; c } }",
    "{ a; { b = 1 } }",
    "f({ })",
    "a\n{ }",
    "match x { _ if 1 => { 2 } }",
    "match x { 1 if False => { a } n if True => { b } _ => { c } }",
    "match x { 1 => { a } _ => { b } 2 => { c } }",
    "match x { 1 => { a } _ => { b } }",
    "match x { 1 if False => { a } 2 if 0 => { b } }",
    "match x { n => { 1 } }",
    "match x { n if p(n) => { 1 } }",
    "if 2 > 3 { a } elif not (1 == 2) { { b; c } } else { d }",
};

// A pass's rewrites_at answers yes somewhere exactly when its run changes
// the tree, so a manager that trusts it runs the rounds it needs and no more.
TEST(SemanticPassManager, RewritesAtMatchesRun) {
  for (const OptimizationPass* pass : standard_pass_manager().passes) {
    for (const char* source : kPassSources) {
      const ir::IR tree = parse(source);
      const bool changed = !ir::ir_eq(pass->run(ir::ir_clone(tree)), tree);
      EXPECT_EQ(rewrites_somewhere(*pass, tree), changed) << pass->name() << ": " << source;
    }
  }
}

// The walk that stands for the copy and the comparison leaves every result
// as the comparing rounds give it.
TEST(SemanticPassManager, WalkAndComparisonAgree) {
  const PassManager standard = standard_pass_manager();
  std::vector<OptimizationPass> plain;
  for (const OptimizationPass* p : standard.passes) plain.push_back(OptimizationPass{p->name, p->run});
  PassManager comparing{{}, standard.max_iterations};
  for (const OptimizationPass& p : plain) comparing.passes.push_back(&p);
  for (const char* source : kPassSources) {
    EXPECT_EQ(sketch(standard.run(parse(source))), sketch(comparing.run(parse(source)))) << source;
  }
}

// The optimised tree of a source through analyze_ir.
std::string optimized(std::string_view source, SemanticAnalyzer a) {
  auto r = analyze_ir(a, parse(source));
  return r ? sketch(*r) : "error: " + r.error();
}

TEST(SemanticDriverOptimisation, PragmasAndOverrides) {
  SemanticAnalyzer plain = semantic_analyzer_new();
  SemanticAnalyzer optimizing = semantic_analyzer_optimizing();
  EXPECT_EQ(optimized("1 + 2", plain), "Add[1, 2]@0:5");
  EXPECT_EQ(optimized("1 + 2", optimizing), "3");
  EXPECT_EQ(optimized("pragma(\"optimize\", 1)\n1 + 2", plain), "Pragma[\"optimize\", 1]@0:21; 3");
  // The later pragma wins, unless an override is forced.
  const std::string later_off = "pragma(\"optimize\", 2)\npragma(\"optimize\", 0)\n1 + 2";
  EXPECT_EQ(optimized(later_off, optimizing), "Pragma[\"optimize\", 2]@0:21; Pragma[\"optimize\", 0]@22:43; Add[1, 2]@44:49");
  SemanticAnalyzer forced_on = semantic_analyzer_new();
  forced_on.optimize_override = Override::On;
  EXPECT_EQ(optimized(later_off, forced_on), "Pragma[\"optimize\", 2]@0:21; Pragma[\"optimize\", 0]@22:43; 3");
  SemanticAnalyzer forced_off = semantic_analyzer_optimizing();
  forced_off.optimize_override = Override::Off;
  EXPECT_EQ(optimized("pragma(\"optimize\", 3)\n1 + 2", forced_off), "Pragma[\"optimize\", 3]@0:21; Add[1, 2]@22:27");
  // An out-of-range level leaves the default; the walk then rejects it.
  EXPECT_EQ(optimized("pragma(\"optimize\", 7)\n1 + 2", plain), "error: @pragma:0 Optimization level must be 0-3, got 7");
  // Tail marks come before the passes, which keep them.
  EXPECT_EQ(optimized("f = (x) => { if True { f(x) } else { 0 } }", optimizing),
            "SetLocals[(f@0:1,), OpLambda[((\"x\", None, None),), OpBlock[Call(f@23:24)[x@25:26]@23:27^tail]@11:42]@4:42, "
            "false]@0:42");
}

}  // namespace
}  // namespace brisel::semantic::passes
