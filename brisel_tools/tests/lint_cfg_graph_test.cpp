// The control-flow graph the CFG lints build from real syntax trees.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_tools/src/lint_cfg/graph.h"
#include "brisel_tools/tests/tools_test_support.h"

namespace brisel::tools {
namespace {

using tools_test::ParsedTree;

// The whole module as one unit, with no parameters passed in.
LintCfg module_cfg(const ParsedTree& t) { return build_unit_cfg(CfgBuilder(t.source()), t.root(), {}); }

// "target:kind" of each successor.
std::vector<std::string> edges(const LintBlock& b) {
  // The kind is printed as its number. In the graphs below, 0 is a plain edge, 1 and 2 leave a
  // condition that is true or false, 3 goes back to a loop header and 4 is a break.
  std::vector<std::string> out;
  for (const LintEdge& e : b.successors) out.push_back(std::to_string(e.target) + ":" + std::to_string(int(e.kind)));
  return out;
}

// "r:name" and "w:name" in byte order.
std::vector<std::string> events(const LintBlock& b) {
  std::vector<std::string> out;
  for (const BlockEvent& e : block_events(b)) out.push_back((e.kind ? "w:" : "r:") + std::string(e.name));
  return out;
}

using Strings = std::vector<std::string>;
using Indices = std::vector<std::size_t>;

// Block 0 is the entry and block 1 the exit, even with no statements. The other tests rely on this
// numbering.
TEST(LintCfgGraph, EmptyModule) {
  ParsedTree t("");
  const LintCfg cfg = module_cfg(t);
  ASSERT_EQ(cfg.blocks.size(), 2u);
  EXPECT_EQ(edges(cfg.blocks[0]), Strings{"1:0"});
  EXPECT_EQ(cfg.blocks[1].predecessors, Indices{0});
  EXPECT_TRUE(cfg.blocks[1].successors.empty());
}

TEST(LintCfgGraph, LoopWithBreakingIf) {
  ParsedTree t("x = 0\nwhile x < 3 {\n  if x == 1 { break }\n  x = x + 1\n}\n");
  const LintCfg cfg = module_cfg(t);
  // Blocks are 0 entry, 1 exit, 2 loop header, 3 loop body up to the if's condition, 4 after the
  // loop, 5 after the if, 6 the break branch. The assertion stops the test before a missing block
  // is indexed.
  ASSERT_EQ(cfg.blocks.size(), 7u);
  const auto& b = cfg.blocks;
  EXPECT_EQ(events(b[0]), Strings{"w:x"});
  EXPECT_EQ(edges(b[0]), Strings{"2:0"});
  EXPECT_EQ(events(b[2]), Strings{"r:x"});
  EXPECT_EQ(edges(b[2]), (Strings{"3:1", "4:2"}));
  EXPECT_EQ(events(b[3]), Strings{"r:x"});
  EXPECT_EQ(edges(b[3]), (Strings{"6:1", "5:2"}));
  EXPECT_EQ(edges(b[4]), Strings{"1:0"});
  // The value is read before the target is written, although the target stands first in the text.
  // An analysis that looks for reads before writes depends on this order.
  EXPECT_EQ(events(b[5]), (Strings{"r:x", "w:x"}));
  ASSERT_EQ(b[5].writes.size(), 1u);
  EXPECT_EQ(b[5].writes[0].from_assignment, 1);
  EXPECT_TRUE(b[5].self_assigned.contains("x"));
  EXPECT_EQ(edges(b[5]), Strings{"2:3"});
  // A break sets terminated but not all_paths_exit, so the two flags must not be treated as one.
  EXPECT_TRUE(b[6].terminated);
  EXPECT_FALSE(b[6].all_paths_exit);
  EXPECT_EQ(edges(b[6]), Strings{"4:4"});
  // Predecessors mirror the successor edges. Block 4, for example, is reached from the header when
  // the condition fails (2) and from the break (6).
  const std::vector<Indices> preds = {{}, {4}, {0, 5}, {2}, {2, 6}, {3}, {3}};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(b[i].predecessors, preds[i]) << "block " << i;
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(b[i].id, i);
}

TEST(LintCfgGraph, UnreachableAfterStatementsThatAllExit) {
  const struct {
    const char* source;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unreachable;
  } cases[] = {
      {"(c) => {\n  if c { return 1 } else { return 2 }\n  y = 3\n}\n", {{3, 3}}},
      {"(c) => {\n  if c { return 1 } else { return 2 }\n  # note\n  y = 3\n}\n", {{3, 3}}},
      {"(c) => {\n  if c { return 1 } else { return 2 };\n  y = 3\n}\n", {}},
      // Without an else, and after a plain return, nothing is noted.
      {"(c) => {\n  if c { return 1 } elif c { return 2 }\n  y = 3\n}\n", {}},
      {"(c) => {\n  return 1\n  y = 3\n}\n", {}},
      {"(c) => {\n  try { return 1 } except { e: Exception => { return 2 } }\n  y = 3\n}\n", {{3, 3}}},
      {"(c) => {\n  try { return 1 } except { e: Exception => { return 2 } } finally { return 3 }\n  y = 3\n}\n",
       {}},
      {"(c) => {\n  match c { 1 => { return 1 }\n _ => { return 2 } }\n  y = 3\n}\n", {{4, 3}}},
      {"(c) => {\n  match c { 1 => { return 1 }\n _ if c => { return 2 } }\n  y = 3\n}\n", {}},
  };
  for (const auto& c : cases) {
    ParsedTree t(c.source);
    // The lambda's body: the first block child of the lambda.
    TSNode lambda = t.root();
    while (std::string(ts_node_type(lambda)) != "lambda_expr") lambda = ts_node_named_child(lambda, 0);
    // Parameters come before the body, so the body is the last named child.
    TSNode body = ts_node_named_child(lambda, ts_node_named_child_count(lambda) - 1);
    // The unit is built from the body, because lowering the module would not enter the lambda.
    const LintCfg cfg = build_unit_cfg(CfgBuilder(t.source()), body, {});
    EXPECT_EQ(cfg.unreachable, c.unreachable) << c.source;
    // The unreachable assignment is never lowered.
    if (c.unreachable.empty()) continue;
    for (const LintBlock& b : cfg.blocks) {
      for (const NameWrite& w : b.writes) EXPECT_NE(w.name, "y") << c.source;
    }
  }
}

TEST(LintCfgGraph, MatchWithOnlyAGuardedCatchAllCanMissEveryArm) {
  ParsedTree t("match v { 1 => { a = 1 }\n _ if v => { a = 2 } }\n");
  const LintCfg cfg = module_cfg(t);
  // 0 -> arm, arm, join: the block before the match reaches the join too.
  const Strings e = edges(cfg.blocks[0]);
  // One edge for each arm and one for the case where neither matches. Were the catch-all
  // unguarded, that last path could not happen.
  EXPECT_EQ(e.size(), 3u);
  EXPECT_EQ(e.back(), "2:0");
}

TEST(LintCfgGraph, WhatReadsAndWritesRecord) {
  const struct {
    const char* source;
    // Events of block 0 alone. Chained targets are written from the inside out. Method names,
    // keyword names and the object of an attribute target are not recorded, and a lambda adds
    // neither its defaults nor its body to the enclosing unit. A break outside a loop does not end
    // the block, so the write of y still lands there.
    Strings entry_events;
  } cases[] = {
      {"a = b = c\n", {"r:c", "w:b", "w:a"}},
      {"obj.method(x)\n", {"r:obj", "r:x"}},
      {"f(key=v)\n", {"r:f", "r:v"}},
      {"obj.x = v\n", {"r:v"}},
      {"g = (p = d) => { p }\n", {"w:g"}},
      {"(p) => { q }\n", {}},
      {"struct P { x }\n", {"w:P"}},
      {"with h = open(f) { h }\n", {"r:open", "r:f", "w:h", "r:h"}},
      {"break\ny = 1\n", {"w:y"}},
  };
  for (const auto& c : cases) {
    ParsedTree t(c.source);
    EXPECT_EQ(events(module_cfg(t).blocks[0]), c.entry_events) << c.source;
  }
}

TEST(LintCfgGraph, ForLoopWritesItsTargetInTheHeader) {
  ParsedTree t("for (k, v) in items { k }\n");
  const LintCfg cfg = module_cfg(t);
  ASSERT_GE(cfg.blocks.size(), 5u);
  EXPECT_EQ(events(cfg.blocks[0]), Strings{"r:items"});
  // The iterable is read once, in the entry block, while the header writes the targets anew on
  // each pass.
  EXPECT_EQ(events(cfg.blocks[2]), (Strings{"w:k", "w:v"}));
  const std::uint64_t body_start = std::string(t.source()).find('{');
  // Loop targets are recorded at the byte where the body starts, not where their names stand.
  EXPECT_EQ(cfg.blocks[2].writes[0].byte, body_start);
  EXPECT_EQ(cfg.blocks[2].writes[0].from_assignment, 0);
}

TEST(LintCfgGraph, ShortCircuitSplitsTheRightOperand) {
  ParsedTree t("a and b\n");
  const LintCfg cfg = module_cfg(t);
  ASSERT_EQ(cfg.blocks.size(), 4u);  // entry, exit, join, right
  EXPECT_EQ(events(cfg.blocks[0]), Strings{"r:a"});
  // If a is false, the right operand is skipped and control goes straight to the join, block 2.
  EXPECT_EQ(edges(cfg.blocks[0]), (Strings{"3:1", "2:2"}));
  EXPECT_EQ(events(cfg.blocks[3]), Strings{"r:b"});
  EXPECT_EQ(edges(cfg.blocks[3]), Strings{"2:0"});
  EXPECT_EQ(edges(cfg.blocks[2]), Strings{"1:0"});
}

}  // namespace
}  // namespace brisel::tools

namespace brisel::tools {
namespace {

TEST(LintCfgGraph, OperatorChainsNestToTheLeft) {
  tools_test::ParsedTree t("a and b or c\n");
  const LintCfg cfg = build_unit_cfg(CfgBuilder(t.source()), t.root(), {});
  ASSERT_EQ(cfg.blocks.size(), 6u);
  EXPECT_EQ(edges(cfg.blocks[0]), (Strings{"3:1", "2:2"}));
  EXPECT_EQ(events(cfg.blocks[3]), Strings{"r:b"});
  // The join of "a and b" is where the "or" splits. Its edges are the reverse of those of an
  // "and": false leads to the right operand (5), true skips to the outer join (4).
  EXPECT_EQ(edges(cfg.blocks[2]), (Strings{"5:2", "4:1"}));
  EXPECT_EQ(events(cfg.blocks[5]), Strings{"r:c"});
  EXPECT_EQ(edges(cfg.blocks[4]), Strings{"1:0"});

  // Chains long enough to make trees deeper than the stack allows a
  // recursion of.
  std::string deep = "x = 1";
  std::string both = "y = (a";
  for (int i = 0; i < 60000; ++i) {
    deep += " + x";
    both += " and a";
  }
  // Two statements, one for each kind of chain: the sum stays in a single block, while the "and"
  // chain splits at every operator.
  tools_test::ParsedTree d(deep + "\n" + both + ")\n");
  const LintCfg big = build_unit_cfg(CfgBuilder(d.source()), d.root(), {});
  EXPECT_EQ(big.blocks[0].reads.size(), 60001u);  // x, then the first a
  // Entry and exit, then a join and a right operand for each of the 60,000 "and"s: 120,002 blocks.
  EXPECT_EQ(big.blocks.size(), 2u + 2 * 60000);
}

}  // namespace
}  // namespace brisel::tools
