// The control-flow graph from real source text: the blocks and edges each
// statement lowers to, and the graph edits.
#include <gtest/gtest.h>

#include "brisel_core/tests/cfg_test_support.h"

namespace brisel::cfg {
namespace {

using testing::block;
using testing::edges;
using testing::graph_of;
using testing::labels;
using testing::sketch;

// The entry and exit blocks take ids 0 and 1 even with no statement to lower, so in the tests
// below the first block a statement creates is number 2.
TEST(CfgBuild, EmptyProgramJoinsEntryToExit) {
  const ControlFlowGraph g = graph_of("");
  EXPECT_EQ(g.name, "analyze");
  EXPECT_EQ(labels(g), "entry exit");
  EXPECT_EQ(g.entry, BlockId{0});
  EXPECT_EQ(g.exit, BlockId{1});
  EXPECT_EQ(edges(g), "0->1 Fall");
  // Successor and predecessor lists hold indexes into the graph's edge list, not block ids: the 0
  // here is the edge 0->1, which both ends record.
  EXPECT_EQ(g.blocks.at(0).successors, std::vector<std::size_t>{0});
  EXPECT_EQ(g.blocks.at(1).predecessors, std::vector<std::size_t>{0});
}

// A return links its block straight to the exit and ends lowering there, so `y = 2` lands in no
// block and no Fall edge joins the Return edge.
TEST(CfgBuild, StatementsAfterAReturnAreDropped) {
  const ControlFlowGraph g = graph_of("x = 1\nreturn x\ny = 2");
  EXPECT_EQ(labels(g), "entry exit");
  EXPECT_EQ(sketch(g.blocks.at(0).statements), "SetLocals[(x@-,), 1, false]; OpReturn[x@-]");
  EXPECT_EQ(edges(g), "0->1 Return");
}

// An if takes its then, else and merge ids before its branches are lowered: 2, 3, 4 for the outer
// one, then 5, 6, 7 for the elif. The elif's condition therefore sits in else block 3, and its
// merge 7 falls through to the outer merge 4.
TEST(CfgBuild, ElifChainsNestInTheElseBlock) {
  const ControlFlowGraph g = graph_of("if a { b } elif c { d } else { e }");
  EXPECT_EQ(labels(g), "entry exit if_then if_else if_merge if_then if_else if_merge");
  EXPECT_EQ(sketch(*g.blocks.at(0).condition), "a@-");
  EXPECT_EQ(sketch(g.blocks.at(2).statements), "b@-");
  EXPECT_EQ(sketch(*g.blocks.at(3).condition), "c@-");
  EXPECT_EQ(sketch(g.blocks.at(5).statements), "d@-");
  EXPECT_EQ(sketch(g.blocks.at(6).statements), "e@-");
  EXPECT_EQ(edges(g),
            "0->2 True, 0->3 False, 2->4 Fall, 3->5 True, 3->6 False, 5->7 Fall, 6->7 Fall, 7->4 Fall, 4->1 Fall");
}

// The false side passes through the empty block 3, so the fork has no direct edge to the merge.
TEST(CfgBuild, AnIfWithoutElseStillGetsItsElseBlock) {
  const ControlFlowGraph g = graph_of("if a { b }\nc");
  EXPECT_EQ(edges(g), "0->2 True, 0->3 False, 2->4 Fall, 3->4 Fall, 4->1 Fall");
  EXPECT_EQ(sketch(g.blocks.at(4).statements), "c@-");
}

// The break replaces the fallthrough of if_then: 5 goes to the loop exit 4, leaving merge 7 with
// the edge from 6 alone. The Back edge starts at 7, where the body ends, not at while_body.
TEST(CfgBuild, BreakInsideAnIfLeavesTheLoop) {
  const ControlFlowGraph g = graph_of("while w { if x { break }\n y }");
  EXPECT_EQ(labels(g), "entry exit while_header while_body while_exit if_then if_else if_merge");
  const BasicBlock& header = block(g, "while_header");
  EXPECT_EQ(sketch(*header.condition), "w@-");
  ASSERT_EQ(header.statements.size(), 1u);
  // The header keeps the loop statement itself next to the separate condition.
  EXPECT_TRUE(header.statements[0].get<ir::Op>().opcode == ir::IROpCode::OpWhile);
  EXPECT_EQ(sketch(block(g, "if_then").statements), "OpBreak[]");
  EXPECT_EQ(sketch(block(g, "if_merge").statements), "y@-");
  EXPECT_EQ(edges(g),
            "0->2 Fall, 2->3 True, 2->4 False, 3->5 True, 3->6 False, 5->4 Break, 6->7 Fall, 7->2 Back, 4->1 Fall");
}

// The header still has True and False edges without a condition. The continue edge stands in for
// the Back edge, since nothing after it is lowered.
TEST(CfgBuild, ForHeaderHasNoConditionAndContinueGoesToIt) {
  const ControlFlowGraph g = graph_of("for i in xs { continue\n dropped }");
  EXPECT_EQ(labels(g), "entry exit for_header for_body for_exit");
  EXPECT_FALSE(block(g, "for_header").condition.has_value());
  EXPECT_EQ(sketch(block(g, "for_body").statements), "OpContinue[]");
  EXPECT_EQ(edges(g), "0->2 Fall, 2->3 True, 2->4 False, 3->2 Continue, 4->1 Fall");
}

// The merge block is created before the cases, hence id 2 with the cases at 3 and 4. Every case
// hangs from the entry by a True edge.
TEST(CfgBuild, MatchStaysWholeWithACaseBlockPerCase) {
  const ControlFlowGraph g = graph_of("x = 0\nmatch v { 1 => { a }\n _ => { b } }\nz");
  EXPECT_EQ(labels(g), "entry exit match_merge match_case_0 match_case_1");
  const BasicBlock& entry = g.blocks.at(0);
  ASSERT_EQ(entry.statements.size(), 2u);
  EXPECT_TRUE(entry.statements[1].get<ir::Op>().opcode == ir::IROpCode::OpMatch);
  EXPECT_EQ(entry.merge_block, BlockId{2});
  // A case body stays one OpBlock statement, unlike an if branch, whose statements are put in the
  // block one by one.
  EXPECT_EQ(sketch(g.blocks.at(3).statements), "OpBlock[a@-]");
  EXPECT_EQ(sketch(g.blocks.at(4).statements), "OpBlock[b@-]");
  EXPECT_EQ(sketch(g.blocks.at(2).statements), "z@-");
  EXPECT_EQ(edges(g), "0->3 True, 3->2 Fall, 0->4 True, 4->2 Fall, 2->1 Fall");
}

TEST(CfgBuild, MalformedControlStatementsLoseTheirMissingParts) {
  using ir::IROpCode;
  // An if whose branch list is not a tuple, a while without arguments, a
  // break outside any loop.
  ir::Nodes input = ir::nodes(ir::IR(ir::Op(IROpCode::OpIf, ir::nodes(ir::IR(ir::Int{1})))),
                              ir::IR(ir::Op(IROpCode::OpWhile)), ir::IR(ir::Op(IROpCode::OpBreak)));
  const ControlFlowGraph g = build_cfg(CfgBuilder("analyze"), std::move(input));
  EXPECT_EQ(labels(g), "entry exit if_then if_else if_merge while_header while_body while_exit");
  EXPECT_FALSE(g.blocks.at(0).condition.has_value());
  EXPECT_FALSE(block(g, "while_header").condition.has_value());
  // With no loop to leave, the break is kept as a statement but gets no edge, and it still ends
  // its block: while_exit (7) has no edge to the exit.
  EXPECT_EQ(sketch(block(g, "while_exit").statements), "OpBreak[]");
  EXPECT_EQ(edges(g), "0->2 True, 0->3 False, 2->4 Fall, 3->4 Fall, 4->5 Fall, 5->6 True, 5->7 False, 6->5 Back");
}

TEST(CfgEdit, SplitEdgePutsABlockOnTheEdge) {
  ControlFlowGraph g = graph_of("while w { y }");
  const ControlFlowGraph before = graph_of("while w { y }");
  // Past the end: nothing, and nothing changes.
  EXPECT_FALSE(split_edge(g, g.edges.size(), "preheader").has_value());
  EXPECT_EQ(edges(g), edges(before));
  // A refused split must not use up a block id either.
  EXPECT_EQ(g.next_block_id, before.next_block_id);

  const std::optional<BlockId> n = split_edge(g, 0, "preheader");  // entry -> header
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, BlockId{5});
  // Edge 0 is redirected in place to the new block and the second half is appended as edge 5, so
  // the indexes of the other edges stay valid.
  EXPECT_EQ(edges(g), "0->5 Fall, 2->3 True, 2->4 False, 3->2 Back, 4->1 Fall, 5->2 Fall");
  EXPECT_EQ(g.blocks.at(5).predecessors, std::vector<std::size_t>{0});
  EXPECT_EQ(g.blocks.at(0).successors, std::vector<std::size_t>{0});
  // The header's old entry edge is replaced by the new one.
  EXPECT_EQ(g.blocks.at(2).predecessors, (std::vector<std::size_t>{3, 5}));
}

// The source block lists both edges although block 42 does not exist; adding an edge does not
// create its target.
TEST(CfgEdit, AddEdgeToAMissingBlockIsStillRecorded) {
  ControlFlowGraph g;
  const BlockId a = new_block(g, "a");
  EXPECT_EQ(add_edge(g, a, 42, EdgeKind::Fallthrough), 0u);
  EXPECT_EQ(add_edge(g, a, 42, EdgeKind::Fallthrough), 1u);  // no deduplication
  EXPECT_EQ(g.blocks.at(a).successors, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(get_block(g, 42), nullptr);
}

// The body is a case's third element. Cases that are too short or are no tuple give an empty entry
// rather than being skipped, so position i still belongs to case i.
TEST(CfgBuild, CaseBodiesNeedThreeElements) {
  ir::Nodes cases = ir::nodes(ir::IR(ir::Tuple{ir::nodes(ir::IR(ir::PatternWildcard{}), ir::IR(ir::None{}), ir::IR(ir::Int{7}))}),
                              ir::IR(ir::Tuple{ir::nodes(ir::IR(ir::PatternWildcard{}))}), ir::IR(ir::Int{3}));
  const auto bodies = collect_case_bodies(cases);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(sketch(*bodies[0]), "7");
  EXPECT_FALSE(bodies[1].has_value());
  EXPECT_FALSE(bodies[2].has_value());
}

}  // namespace
}  // namespace brisel::cfg
