// Dominators, immediate dominators, dominator children and natural loops,
// on hand-made graphs and on graphs lowered from source text.
#include <algorithm>
#include <initializer_list>
#include <utility>

#include <gtest/gtest.h>

#include "brisel_core/tests/cfg_test_support.h"

namespace brisel::cfg {
namespace {

using testing::block;
using testing::graph_of;

// Blocks 0..n-1 (0 the entry) joined by Fallthrough edges.
ControlFlowGraph graph(BlockId n, std::initializer_list<std::pair<BlockId, BlockId>> links) {
  ControlFlowGraph g;
  for (BlockId i = 0; i < n; ++i) new_block(g, "b" + std::to_string(i));
  g.entry = 0;
  for (auto [from, to] : links) add_edge(g, from, to, EdgeKind::Fallthrough);
  return g;
}

std::vector<BlockId> dom(const ControlFlowGraph& g, BlockId b) { return g.blocks.at(b).dominators.ids(); }
std::optional<BlockId> idom(const ControlFlowGraph& g, BlockId b) { return g.blocks.at(b).immediate_dominator; }
std::vector<BlockId> children(const ControlFlowGraph& g, BlockId b) {
  const auto& c = g.blocks.at(b).dominator_children;
  std::vector<BlockId> out(c.begin(), c.end());
  std::sort(out.begin(), out.end());
  return out;
}
using Ids = std::vector<BlockId>;

TEST(CfgDominators, AGraphWithoutEntryIsLeftAlone) {
  ControlFlowGraph g = graph(2, {{0, 1}});
  g.entry.reset();
  analyze_cfg(g);
  EXPECT_TRUE(g.blocks.at(1).dominators.empty());
  EXPECT_FALSE(idom(g, 1).has_value());
}

TEST(CfgDominators, StraightLine) {
  ControlFlowGraph g = graph(4, {{0, 1}, {1, 2}, {2, 3}});
  analyze_cfg(g);
  EXPECT_EQ(dom(g, 0), Ids{0});
  EXPECT_EQ(dom(g, 1), (Ids{0, 1}));
  EXPECT_EQ(dom(g, 2), (Ids{0, 1, 2}));
  EXPECT_EQ(dom(g, 3), (Ids{0, 1, 2, 3}));
  EXPECT_EQ(g.blocks.at(3).dominators.size(), 4u);
  EXPECT_FALSE(idom(g, 0).has_value());
  EXPECT_EQ(idom(g, 1), BlockId{0});
  EXPECT_EQ(idom(g, 3), BlockId{2});
  EXPECT_EQ(children(g, 0), Ids{1});
}

TEST(CfgDominators, DiamondMergeIsDominatedByTheFork) {
  ControlFlowGraph g = graph(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
  analyze_cfg(g);
  EXPECT_EQ(idom(g, 3), BlockId{0});
  EXPECT_EQ(dom(g, 3), (Ids{0, 3}));
  EXPECT_EQ(children(g, 0), (Ids{1, 2, 3}));
  EXPECT_FALSE(g.blocks.at(3).dominators.contains(1));
}

TEST(CfgDominators, UnreachedBlocks) {
  // 3 has no incoming edge: a root of its own, which 4 hangs from; 2 is
  // reached from both 1 and 3, so only itself dominates it.
  ControlFlowGraph g = graph(5, {{0, 1}, {1, 2}, {3, 2}, {3, 4}});
  analyze_cfg(g);
  EXPECT_EQ(dom(g, 3), Ids{3});
  EXPECT_FALSE(idom(g, 3).has_value());
  EXPECT_EQ(dom(g, 2), Ids{2});
  EXPECT_FALSE(idom(g, 2).has_value());
  EXPECT_EQ(dom(g, 4), (Ids{3, 4}));
  EXPECT_EQ(idom(g, 4), BlockId{3});

  // A cycle that nothing enters is dominated by every block; its nearest
  // strict dominator is the other block of the cycle.
  ControlFlowGraph cut = graph(4, {{0, 1}, {2, 3}, {3, 2}});
  analyze_cfg(cut);
  EXPECT_EQ(dom(cut, 2), (Ids{0, 1, 2, 3}));
  EXPECT_EQ(idom(cut, 2), BlockId{3});
  EXPECT_EQ(idom(cut, 3), BlockId{2});
  EXPECT_TRUE(cut.blocks.at(2).dominators.contains(1));
  EXPECT_FALSE(cut.blocks.at(1).dominators.contains(2));
}

TEST(CfgDominators, TheEntrysOwnIncomingEdgesDoNotCount) {
  ControlFlowGraph g = graph(3, {{0, 1}, {1, 0}, {1, 2}});
  analyze_cfg(g);
  EXPECT_EQ(dom(g, 0), Ids{0});
  EXPECT_EQ(dom(g, 2), (Ids{0, 1, 2}));
}

TEST(CfgLoops, WhileLoopAndItsContinueShareOneRecord) {
  ControlFlowGraph g = graph_of("while w { if x { continue }\n y }");
  analyze_cfg(g);
  const auto loops = find_natural_loops(g);
  ASSERT_EQ(loops.size(), 1u);
  const BasicBlock& header = block(g, "while_header");
  EXPECT_EQ(loops[0].header, header.id);
  for (const char* label : {"while_header", "while_body", "if_then", "if_else", "if_merge"}) {
    EXPECT_TRUE(loops[0].body.contains(block(g, label).id)) << label;
  }
  EXPECT_EQ(loops[0].body.size(), 5u);
  EXPECT_EQ(idom(g, block(g, "while_exit").id), header.id);
}

TEST(CfgLoops, NestedLoopsInOrderOfTheirFirstBackEdge) {
  ControlFlowGraph g = graph_of("while a { while b { x } }");
  analyze_cfg(g);
  const auto loops = find_natural_loops(g);
  ASSERT_EQ(loops.size(), 2u);
  // The inner body's back edge is added first.
  EXPECT_EQ(g.blocks.at(loops[0].header).label, "while_header");
  EXPECT_EQ(loops[0].header, BlockId{5});
  EXPECT_EQ(loops[0].body.size(), 2u);
  EXPECT_EQ(loops[1].header, BlockId{2});
  EXPECT_EQ(loops[1].body.size(), 5u);  // header, body, inner header, inner body, inner exit
}

TEST(CfgLoops, SelfLoopAndForwardEdges) {
  ControlFlowGraph g = graph(3, {{0, 1}, {1, 1}, {0, 2}, {1, 2}});
  analyze_cfg(g);
  const auto loops = find_natural_loops(g);
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].header, BlockId{1});
  EXPECT_EQ(loops[0].body, (std::unordered_set<BlockId>{1}));
}

}  // namespace
}  // namespace brisel::cfg
