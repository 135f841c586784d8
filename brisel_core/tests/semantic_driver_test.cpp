// The semantic driver on parsed programs: pragma validation, the opcode
// walk, the intrinsic prepass and the steering of tail-call marking.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"
#include "brisel_core/src/pipeline/semantic/pragma_validation.h"
#include "brisel_core/src/pipeline/semantic/pragma_walk.h"
#include "brisel_core/src/pipeline/semantic/prepass.h"
#include "brisel_core/tests/semantic_test_support.h"

namespace brisel::semantic {
namespace {

using testing::first_statement;
using testing::parse;
using testing::sketch;

// The error text of analyze_ir, or "ok".
std::string error_of(const ir::IR& tree) {
  SemanticAnalyzer a = semantic_analyzer_new();
  auto r = analyze_ir(a, tree);
  return r ? std::string("ok") : r.error();
}

std::string error_of(std::string_view source) { return error_of(parse(source)); }

// The source's first statement, a pragma, with its value replaced.
ir::IR pragma_with_value(std::string_view source, ir::IR value) {
  ir::IR tree = parse(source);
  first_statement(tree).get<ir::Op>().args.at(1) = std::move(value);
  return tree;
}

TEST(SemanticPragmas, UnknownDirectiveNamesTheStartByte) {
  const std::string source = "a = 123456789012\npragma(\"foo\", 1)";
  ASSERT_EQ(source.find("pragma"), 17u);
  EXPECT_EQ(error_of(source),
            "@pragma:17 Unknown pragma directive: 'foo'. Known: optimize, warning, inline, pure, cache, debug, tco, "
            "jit, nd_mode, nd_workers, nd_memoize, nd_batch_size");
}

TEST(SemanticPragmas, ValuesOfEachDirective) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"pragma(\"optimize\", 7)", "@pragma:0 Optimization level must be 0-3, got 7"},
      {"pragma(\"optimize\", 3)", "ok"},
      {"pragma(\"OPTIMIZE\", 2)", "ok"},
      {"pragma(\"Optimize\", True)", "@pragma:0 Pragma 'optimize' requires an integer 0-3"},
      {"pragma(\"nd_mode\", \"threads\")",
       "@pragma:0 Unknown ND mode: 'threads'. Use ND.sequential, ND.thread, or ND.process"},
      {"pragma(\"nd_mode\", \"Thread\")", "ok"},
      {"pragma(\"nd_mode\", ND.process)", "ok"},
      {"pragma(\"nd_mode\", 1)", "@pragma:0 Pragma 'nd_mode' requires ND.sequential, ND.thread, or ND.process"},
      {"pragma(\"jit\", \"ALL\")", "@pragma:0 Pragma 'jit' requires True, False, or \"all\""},
      {"pragma(\"jit\", \"all\")", "ok"},
      {"pragma(\"jit\", True)", "ok"},
      {"pragma(\"cache\", 1)", "@pragma:0 Pragma 'cache' requires True or False"},
      {"pragma(\"TCO\", \"yes\")", "@pragma:0 Pragma 'tco' requires True or False"},
      {"pragma(\"nd_workers\", 0)", "ok"},
      {"pragma(\"nd_batch_size\", \"8\")", "@pragma:0 Pragma 'nd_batch_size' requires a non-negative integer"},
      {"pragma(\"inline\", 5)", "ok"},
      {"pragma(\"pure\", \"x\", 3)", "ok"},
      // Only the first two arguments count; a lone directive is not checked.
      {"pragma(\"tco\", True, \"extra\")", "ok"},
      {"pragma(\"foo\")", "ok"},
      // Pragmas anywhere in the tree are checked, not only top-level ones.
      {"f = () => { pragma(\"debug\", 2) }", "@pragma:12 Pragma 'debug' requires True or False"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.source), c.expected) << c.source;
}

TEST(SemanticPragmas, ValuesTheGrammarCannotWrite) {
  EXPECT_EQ(error_of(pragma_with_value("pragma(\"optimize\", 1)", ir::Float{1.5})),
            "@pragma:0 Pragma 'optimize' requires an integer 0-3");
  EXPECT_EQ(error_of(pragma_with_value("pragma(\"optimize\", 1)", ir::Int{-1})),
            "@pragma:0 Optimization level must be 0-3, got -1");
  EXPECT_EQ(error_of(pragma_with_value("pragma(\"nd_workers\", 1)", ir::Int{-3})),
            "@pragma:0 Pragma 'nd_workers' must be non-negative, got -3");
  // A directive that is not a String is not checked.
  ir::IR tree = parse("pragma(\"x\", 1)");
  first_statement(tree).get<ir::Op>().args.at(0) = ir::Ref{"x", 7, 8};
  EXPECT_EQ(error_of(tree), "ok");
}

TEST(SemanticPragmas, DirectivesAreLowerCasedByUnicodeRules) {
  EXPECT_EQ(unicode_lower("OPTIMIZE"), "optimize");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");        // ÉTÉ
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                         // İ -> i + dot above
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ -> σας
  // The message shows the lower-cased directive.
  EXPECT_EQ(error_of("pragma(\"FO\xC3\x96\", 1)").substr(0, 44), "@pragma:0 Unknown pragma directive: 'fo\xC3\xB6'. ");
}

TEST(SemanticOpcodes, TypedArithmeticAndChecksAreRejected) {
  for (ir::IROpCode code : {ir::IROpCode::AddInt, ir::IROpCode::DivFloat, ir::IROpCode::CheckReturn}) {
    ir::IR tree = parse("f = () => { x + 1 }");
    auto& lambda = first_statement(tree).get<ir::Op>().args.at(1).get<ir::Op>();
    lambda.args.at(1).get<ir::Op>().args.at(0).get<ir::Op>().opcode = code;
    EXPECT_EQ(error_of(tree), "Unknown opcode: " + std::string(ir::ir_opcode_name(code)));
  }
  // The walk stops at the first error in pre-order.
  ir::IR tree = parse("pragma(\"foo\", 1)\nx + 1");
  tree.get<ir::Program>().items.at(1).get<ir::Op>().opcode = ir::IROpCode::MulInt;
  EXPECT_EQ(error_of(tree).substr(0, 36), "@pragma:0 Unknown pragma directive: ");
  SemanticAnalyzer a = semantic_analyzer_new();
  EXPECT_EQ(a.known_opcodes.size(), 72u);
  EXPECT_EQ(validate_ir_opcodes(a, tree.get<ir::Program>().items.at(1)), "Unknown opcode: MulInt");
}

TEST(SemanticPrepass, IntrinsicCallsBecomeOperations) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"typeof(x)", "TypeOf[x@7:8]@0:9"},
      {"typeof(typeof(x))", "TypeOf[TypeOf[x@14:15]@7:16]@0:17"},
      {"locals()", "Locals[]@0:8"},
      {"globals()", "Globals[]@0:9"},
      {"breakpoint()", "Breakpoint[]@0:12"},
      {"typeof(x, y)", "Call(typeof@0:6)[x@7:8, y@10:11]@0:12"},
      {"typeof(x, k=1)", "Call(typeof@0:6)[x@7:8]{k: 1}@0:14"},
      {"locals(1)", "Call(locals@0:6)[1]@0:9"},
      {"obj.typeof(x)", "Call(GetAttr[obj@0:3, \"typeof\"])[x@11:12]@3:13"},
      {"Typeof(x)", "Call(Typeof@0:6)[x@7:8]@0:9"},
  };
  for (const Case& c : cases) EXPECT_EQ(sketch(rewrite_intrinsic_calls(parse(c.source))), c.expected) << c.source;

  // Copied calls lose stale tail marks; the input is left as it was.
  ir::IR tree = parse("f(x)");
  first_statement(tree).get<ir::Call>().tail = true;
  EXPECT_EQ(sketch(rewrite_intrinsic_calls(tree)), "Call(f@0:1)[x@2:3]@0:4");
  EXPECT_EQ(sketch(tree), "Call(f@0:1)[x@2:3]@0:4^tail");
}

// The sketch of analyze_ir's tree for a source, with the given options.
std::string analyzed(std::string_view source, Override tco_override = Override::Unset, bool tco = true) {
  SemanticAnalyzer a = semantic_analyzer_new();
  a.tco = tco;
  a.tco_override = tco_override;
  auto r = analyze_ir(a, parse(source));
  return r ? sketch(*r) : "error: " + r.error();
}

TEST(SemanticDriver, IntrinsicsRunBeforeTailMarking) {
  // typeof in tail position is an operation by the time calls are marked.
  EXPECT_EQ(analyzed("f = (x) => { typeof(x) }"),
            "SetLocals[(f@0:1,), OpLambda[((\"x\", None, None),), OpBlock[TypeOf[x@20:21]@13:22]@11:24]@4:24, false]@0:24");
}

TEST(SemanticDriver, TailCallSwitch) {
  const std::string body = "f = (x) => { f(x) }";
  const std::string marked =
      "SetLocals[(f@0:1,), OpLambda[((\"x\", None, None),), OpBlock[Call(f@13:14)[x@15:16]@13:17^tail]@11:19]@4:19, "
      "false]@0:19";
  const std::string unmarked =
      "SetLocals[(f@0:1,), OpLambda[((\"x\", None, None),), OpBlock[Call(f@13:14)[x@15:16]@13:17]@11:19]@4:19, "
      "false]@0:19";
  EXPECT_EQ(analyzed(body), marked);
  EXPECT_EQ(analyzed(body, Override::Unset, false), unmarked);
  EXPECT_EQ(analyzed(body, Override::On, false), marked);
  EXPECT_EQ(analyzed(body, Override::Off, true), unmarked);

  // A top-level pragma steers the default; a later one wins; an override
  // beats the pragma; a pragma inside a body is not read.
  auto has_mark = [](const std::string& source, Override o = Override::Unset) {
    return analyzed(source, o).find("^tail") != std::string::npos;
  };
  EXPECT_FALSE(has_mark("pragma(\"tco\", False)\n" + body));
  EXPECT_FALSE(has_mark("pragma(\"tco\", True)\npragma(\"TCO\", False)\n" + body));
  EXPECT_TRUE(has_mark("pragma(\"tco\", False)\n" + body, Override::On));
  EXPECT_TRUE(has_mark("f = (x) => { pragma(\"tco\", False); f(x) }"));
}

TEST(SemanticDriver, RunsAreIndependentAndLeaveTheInput) {
  ir::IR tree = parse("f = (x) => { g(typeof(x)) }\npragma(\"jit\", True)");
  const ir::IR before = ir::ir_clone(tree);
  SemanticAnalyzer a = semantic_analyzer_new();
  auto first = run_semantic_pipeline(a, tree);
  auto second = run_semantic_pipeline(a, tree);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(ir::ir_eq(first->ir, second->ir));
  EXPECT_TRUE(first->diagnostics.empty());
  EXPECT_TRUE(a.diagnostics.empty());
  EXPECT_TRUE(ir::ir_eq(tree, before));
  // A single statement stays a single statement.
  auto single = run_semantic_pipeline(a, first_statement(tree));
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->ir.is<ir::Op>());
}

TEST(SemanticDriver, TheGraphStageGivesAProgram) {
  SemanticAnalyzer a = semantic_analyzer_new();
  a.cfg = true;
  // A single expression comes back as a one-statement Program.
  ir::IR tree = parse("x + 1");
  auto single = run_semantic_pipeline(a, first_statement(tree));
  ASSERT_TRUE(single);
  EXPECT_EQ(sketch(single->ir), "Add[x@0:1, 1]@0:5");
  EXPECT_TRUE(single->ir.is<ir::Program>());
  // Statements after a top-level return are gone, and the if is rebuilt
  // (its new nodes carry no offsets).
  auto program = run_semantic_pipeline(a, parse("if c { y = 1 }\nreturn y\nz"));
  ASSERT_TRUE(program);
  EXPECT_EQ(sketch(program->ir),
            "OpIf[((c@3:4, OpBlock[SetLocals[(y@7:8,), 1, false]@7:12]),)]; OpReturn[y@22:23]");
}

}  // namespace
}  // namespace brisel::semantic
