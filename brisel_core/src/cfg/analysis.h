// Dominance facts and natural loops of a ControlFlowGraph.
//
// analyze_cfg gives every block the greatest solution of
//   dom(entry) = {entry}
//   dom(b)     = {b} ∪ ⋂ dom(p) over the sources p of b's incoming edges
//   dom(b)     = {b} for a block without incoming edges,
// so a block without incoming edges acts as a root of its own, and a block
// that no root reaches (a cycle cut off from everything) is dominated by
// every block. Its immediate dominator is the nearest strict dominator: of
// the strict dominators, sorted by the size of their own sets (ties in
// ascending id), the last one that all the others dominate.
//
// The sets come from one dominator tree (Cooper, Harvey and Kennedy's
// iteration over reverse postorder), so the analysis takes near-linear time
// and memory however deep the tree is; see DominatorSet in cfg/graph.h.
//
// An edge s -> t whose t dominates s is a back edge. A natural loop is the
// header of one or more back edges with every block that reaches one of
// their sources without passing through the header.
#pragma once

#include <unordered_set>
#include <vector>

#include "brisel_core/src/cfg/graph.h"

namespace brisel::cfg {

struct NaturalLoop {
  BlockId header = 0;
  std::unordered_set<BlockId> body;  // the header included
};

// Recomputes dominators, immediate_dominator and dominator_children of
// every block. Does nothing when the graph has no entry block.
void analyze_cfg(ControlFlowGraph& g);

// The loops of the graph, in the order of each header's first back edge in
// `edges`; back edges to one header (a continue) extend the same record.
// Reads the dominator sets, which must be current.
std::vector<NaturalLoop> find_natural_loops(const ControlFlowGraph& g);

}  // namespace brisel::cfg
