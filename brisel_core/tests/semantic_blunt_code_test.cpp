// The pass blunt_code on parsed expressions and if chains.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/semantic/passes/blunt_code.h"
#include "brisel_core/tests/semantic_test_support.h"

namespace brisel::semantic::passes {
namespace {

using testing::first_statement;
using testing::parse;
using testing::sketch;

std::string blunted(std::string_view source) { return sketch(blunt_code(parse(source))); }

TEST(SemanticBluntCode, Rules) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // The negated test takes over, with the inner node's span.
      {"not (a == b)", "Ne[a@5:6, b@10:11]@5:11"},
      {"not (a != b)", "Eq[a@5:6, b@10:11]@5:11"},
      {"not not x", "Not[Not[x@8:9]]"},
      {"True and False", "false"},
      {"True or False", "true"},
      {"True and x", "And[true, x@9:10]@0:10"},
      {"1 and not 1", "false"},
      {"not 1 or 1", "true"},
      // Two references at different offsets are different operands.
      {"x or not x", "Or[x@0:1, Not[x@9:10]]@0:10"},
      // Children first: the inner rewrite feeds the outer one.
      {"(True and True) or False", "true"},
      {"if 1 { a } elif b { c }", "OpBlock[a@7:8]@5:10"},
      {"if \"\" { a }", "None"},
      {"if 0.0 { a } else { b }", "OpBlock[b@20:21]@18:23"},
      {"if 0 { a } elif 1 { b } else { c }", "OpIf[((1, OpBlock[b@20:21]@18:23),), OpBlock[c@31:32]@29:34]"},
      {"if 0 { a } elif x { b }", "OpIf[((x@16:17, OpBlock[b@20:21]@18:23),)]"},
      {"if x { a } elif 1 { b }", "OpIf[((x@3:4, OpBlock[a@7:8]@5:10), (1, OpBlock[b@20:21]@18:23))]@0:23"},
      {"if b\"\" { a }", "OpIf[((Bytes([]), OpBlock[a@9:10]@7:12),)]@0:12"},
  };
  for (const Case& c : cases) EXPECT_EQ(blunted(c.source), c.expected) << c.source;
}

TEST(SemanticBluntCode, SameReferenceAndFloatConditions) {
  // The same reference (equal offsets) against its negation folds.
  ir::IR tree = parse("x or not y");
  auto& negation = first_statement(tree).get<ir::Op>().args.at(1).get<ir::Op>();
  negation.args.at(0) = first_statement(tree).get<ir::Op>().args.at(0).clone();
  EXPECT_EQ(sketch(blunt_code(std::move(tree))), "true");

  // -0.0 is false and a NaN is true.
  ir::IR chain = parse("if c { a } else { b }");
  auto& cond = first_statement(chain).get<ir::Op>().args.at(0).get<ir::Tuple>().items.at(0).get<ir::Tuple>().items.at(0);
  cond = ir::Float{-0.0};
  EXPECT_EQ(sketch(blunt_code(chain.clone())), "OpBlock[b@18:19]@16:21");
  cond = ir::Float{std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(sketch(blunt_code(chain.clone())), "OpBlock[a@7:8]@5:10");
  EXPECT_EQ(kBluntCode.name(), "blunt_code");
}

}  // namespace
}  // namespace brisel::semantic::passes
