// Turns a ControlFlowGraph back into structured statements: straight-line
// blocks are concatenated, a two-way block becomes an `if`, a loop header
// becomes a fresh `while` / `for` around its rebuilt body, and a block
// holding a `match` keeps its match (its case blocks are never visited).
// Blocks no walk reaches are left out. Needs current dominator sets
// (analyze_cfg): an edge to a block that dominates its source is a back
// edge, and an if's merge block is the first block in the preorder of its
// then side that the else side also reaches and the branch dominates.
//
// Nodes made here have no keyword arguments, offsets 0 and no tail mark.
// Statements whose opcode is Nop (the mark of a removed store) are left
// out. The graph is never changed.
//
// The rebuild keeps its own stack of regions, so nesting depth never
// becomes native stack depth; on the graphs build_cfg makes (and any whose
// forward edges form no cycle) finding a merge block touches only the
// blocks up to it, so a rebuild takes linear time.
#pragma once

#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "brisel_core/src/cfg/graph.h"
#include "brisel_core/src/ir/ir.h"

namespace brisel::cfg {

namespace region_detail {
struct MergeIndex;
}

struct RegionContext {
  explicit RegionContext(const ControlFlowGraph& g) : graph(g) {}

  const ControlFlowGraph& graph;
  std::unordered_set<BlockId> visited;  // blocks whose statements were taken
  // Facts for finding merge blocks, made on the first two-way block.
  std::shared_ptr<region_detail::MergeIndex> merge_index;
};

// The structured statements of the region from `start` up to (not
// including) `stop`.
ir::Nodes rebuild_regions(RegionContext& ctx, BlockId start, BlockId stop);

// Blocks reachable from `start` without following back edges, in
// depth-first preorder (the last successor edge is followed first).
std::vector<BlockId> reachable_blocks(const ControlFlowGraph& g, BlockId start);

// Copies of the statements without the Nop operations.
ir::Nodes statements_without_nops(std::span<const ir::IR> statements);

ir::IR make_block_node(ir::Nodes statements);
ir::IR make_while_loop(ir::IR condition, ir::Nodes body);
ir::IR make_for_loop(ir::IR target, ir::IR iterable, ir::Nodes body);
// OpIf with one branch (condition, then block) and, when `else_statements`
// is not empty, the else block.
ir::IR make_if_node(ir::IR condition, ir::Nodes then_statements, ir::Nodes else_statements);
// Nop(True), where a condition is missing.
ir::IR placeholder_condition();

namespace region_detail {
// The merge block of the two-way block `a` (then side `t`, else side `f`)
// in a region ending at `stop`, computed literally from reachable_blocks;
// the rebuild's faster search must agree with it.
BlockId merge_block_literal(const ControlFlowGraph& g, BlockId a, BlockId t, BlockId f, BlockId stop);
BlockId merge_block(RegionContext& ctx, BlockId a, BlockId t, BlockId f, BlockId stop);
}  // namespace region_detail

}  // namespace brisel::cfg
