/*
 * Edits the graph and answers dominator queries. An edge is known in three places, the edge list
 * and the index lists of its two end blocks, and the edits here keep them in step. Dominator
 * queries read only the shared tree, which no edit updates: until the analysis runs again, the
 * sets describe the graph as it was.
 */
#include "brisel_core/src/cfg/graph.h"

#include <algorithm>

namespace brisel::cfg {

std::size_t DominatorSet::size() const {
  if (!tree_) return 0;
  return tree_->full[node_] ? tree_->ids.size() : tree_->depth[node_];
}

// An ancestor's interval encloses this node's: pre 1, post 6 encloses pre 3, post 4. An id the
// tree does not know, such as a block added since, is no member.
bool DominatorSet::contains(BlockId id) const {
  if (!tree_) return false;
  const auto it = tree_->index.find(id);
  if (it == tree_->index.end()) return false;
  if (tree_->full[node_]) return true;
  const std::uint32_t d = it->second;
  // This node is reached, so a block that nothing reaches cannot dominate it.
  if (tree_->full[d]) return false;
  return tree_->pre[d] <= tree_->pre[node_] && tree_->post[node_] <= tree_->post[d];
}

std::vector<BlockId> DominatorSet::ids() const {
  std::vector<BlockId> out;
  if (!tree_) return out;
  if (tree_->full[node_]) return tree_->ids;
  for (std::uint32_t n = node_; n != DominatorTree::kNoParent; n = tree_->parent[n]) {
    out.push_back(tree_->ids[n]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

BlockId new_block(ControlFlowGraph& g, const std::string& label) {
  const BlockId id = g.next_block_id++;
  BasicBlock block;
  block.id = id;
  block.label = label;
  g.blocks.insert_or_assign(id, std::move(block));
  return id;
}

BasicBlock* get_block(ControlFlowGraph& g, BlockId id) {
  const auto it = g.blocks.find(id);
  return it == g.blocks.end() ? nullptr : &it->second;
}

const BasicBlock* get_block(const ControlFlowGraph& g, BlockId id) {
  const auto it = g.blocks.find(id);
  return it == g.blocks.end() ? nullptr : &it->second;
}

std::size_t add_edge(ControlFlowGraph& g, BlockId from, BlockId to, EdgeKind kind) {
  const std::size_t index = g.edges.size();
  g.edges.push_back(Edge{std::nullopt, from, to, kind});
  if (BasicBlock* src = get_block(g, from)) src->successors.push_back(index);
  if (BasicBlock* dst = get_block(g, to)) dst->predecessors.push_back(index);
  return index;
}

std::optional<BlockId> split_edge(ControlFlowGraph& g, std::size_t e, const std::string& label) {
  if (e >= g.edges.size()) return std::nullopt;
  const BlockId target = g.edges[e].to;
  const BlockId n = new_block(g, label);
  g.edges[e].to = n;
  get_block(g, n)->predecessors.push_back(e);
  const std::size_t added = add_edge(g, n, target, EdgeKind::Fallthrough);
  if (BasicBlock* t = get_block(g, target)) {
    auto& preds = t->predecessors;
    // Edge e now ends at the new block; left here, it would count as a second entry to the target.
    // Its replacement stands at the end, so the order of predecessors can change.
    preds.erase(std::remove(preds.begin(), preds.end(), e), preds.end());
    if (std::find(preds.begin(), preds.end(), added) == preds.end()) preds.push_back(added);
  }
  return n;
}

}  // namespace brisel::cfg
