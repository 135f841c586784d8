// The control-flow graph of a program's top-level statements: basic blocks
// joined by typed edges, with the edit operations every step of the CFG
// stage uses (new_block, get_block, add_edge, split_edge).
//
// Blocks live in an unordered map keyed by their id; ids come from the
// graph's counter, so the first two blocks (build_cfg's "entry" and "exit")
// are 0 and 1. Edges live in one list and are named by their index there;
// they are never removed, so an index stays valid for the graph's life.
// A block lists the indices of its incoming (`predecessors`) and outgoing
// (`successors`) edges in the order they were added.
//
// Dominator sets (`BasicBlock::dominators`) are filled by analyze_cfg
// (cfg/analysis.h). A set does not hold its members: it names its block's
// place in one dominator tree shared by the whole graph, so a graph of n
// blocks costs O(n) however deep its dominator tree is, and a membership
// test is O(1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brisel_core/src/ir/ir.h"

namespace brisel::cfg {

using BlockId = std::uint64_t;

// Why control passes along an edge. 4 is not assigned; Return, Break and
// Continue form the range 5..7 (is_jump_kind).
enum class EdgeKind : std::uint8_t {
  BackEdge = 0,
  TrueBranch = 1,
  FalseBranch = 2,
  Fallthrough = 3,
  Return = 5,
  Break = 6,
  Continue = 7,
};

constexpr bool is_jump_kind(EdgeKind k) {
  const auto v = static_cast<std::uint8_t>(k);
  return v >= 5 && v <= 7;
}

struct Edge {
  std::optional<std::string> label;  // no operation here sets one
  BlockId from = 0;
  BlockId to = 0;
  EdgeKind kind = EdgeKind::Fallthrough;
};

// The dominator tree one run of analyze_cfg computed, shared by the sets of
// all blocks of the graph. Blocks are numbered densely (`ids`, ascending).
// A block that nothing reaches, not even through a block without incoming
// edges, is dominated by every block of the graph (`full`).
struct DominatorTree {
  std::vector<BlockId> ids;
  std::unordered_map<BlockId, std::uint32_t> index;
  static constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;
  std::vector<std::uint32_t> parent;  // kNoParent for a tree root
  std::vector<std::uint32_t> pre, post;  // preorder interval in the tree
  std::vector<std::uint32_t> depth;      // number of dominators, itself included
  std::vector<bool> full;
  // The edges (from, to) the tree was computed for: a graph edited since no
  // longer matches them.
  std::vector<std::pair<BlockId, BlockId>> edge_ends;
};

// The blocks that dominate one block, itself included. Empty until
// analyze_cfg fills it.
class DominatorSet {
 public:
  DominatorSet() = default;
  DominatorSet(std::shared_ptr<const DominatorTree> tree, std::uint32_t node)
      : tree_(std::move(tree)), node_(node) {}

  bool empty() const { return tree_ == nullptr; }
  std::size_t size() const;
  bool contains(BlockId id) const;
  // The members, ascending.
  std::vector<BlockId> ids() const;

  const DominatorTree* tree() const { return tree_.get(); }
  std::uint32_t node() const { return node_; }

 private:
  std::shared_ptr<const DominatorTree> tree_;
  std::uint32_t node_ = 0;
};

struct BasicBlock {
  BlockId id = 0;
  std::string label;
  ir::Nodes statements;  // straight-line, in execution order
  std::vector<std::size_t> predecessors;  // edge indices, in the order added
  std::vector<std::size_t> successors;    // edge indices, in the order added
  // Decides the TrueBranch / FalseBranch successors (an if's block, a while
  // header).
  std::optional<ir::IR> condition;
  // On a block holding a match: that match's merge block.
  std::optional<BlockId> merge_block;
  DominatorSet dominators;
  std::optional<BlockId> immediate_dominator;
  std::unordered_set<BlockId> dominator_children;
  // Free for the later analyses; nothing here sets them.
  std::optional<std::uint64_t> extra_a;
  std::optional<std::uint64_t> extra_b;
};

struct ControlFlowGraph {
  std::string name;
  std::optional<BlockId> entry;
  std::optional<BlockId> exit;
  std::unordered_map<BlockId, BasicBlock> blocks;  // iteration order is not defined
  std::vector<Edge> edges;
  BlockId next_block_id = 0;
};

// A new empty block with the next id.
BlockId new_block(ControlFlowGraph& g, const std::string& label);
BasicBlock* get_block(ControlFlowGraph& g, BlockId id);
const BasicBlock* get_block(const ControlFlowGraph& g, BlockId id);
// Appends an edge and records it in the lists of the blocks that exist (a
// missing block is skipped; the edge is kept all the same). No
// deduplication. Returns the new edge's index.
std::size_t add_edge(ControlFlowGraph& g, BlockId from, BlockId to, EdgeKind kind);
// Puts a new block on edge `e`: e now ends at the new block, which falls
// through to e's old target. Nothing for an index past the end.
std::optional<BlockId> split_edge(ControlFlowGraph& g, std::size_t e, const std::string& label);

}  // namespace brisel::cfg
