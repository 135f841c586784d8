/*
 * Numbers the blocks densely, computes immediate dominators over those numbers, turns them into
 * one tree shared by the blocks, and finds loops from the result. analyze_cfg drives the first
 * part: dense_graph feeds immediate_dominators, dominator_tree stamps the outcome with visiting
 * times and depths, and the links are then written back to the blocks by id. find_natural_loops
 * stands apart from that chain and reads the dominator sets stored in the blocks, so analyze_cfg
 * has to run first, and again after the edges change.
 */
#include "brisel_core/src/cfg/analysis.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>

namespace brisel::cfg {

namespace analysis_impl {

constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;

// Dense numbering of the graph's blocks, ascending by id, with each block's
// incoming sources. Edges whose index or source is unknown take no part.
struct DenseGraph {
  std::vector<BlockId> ids;
  std::unordered_map<BlockId, std::uint32_t> index;
  std::vector<std::vector<std::uint32_t>> preds;
};

// Sorting makes the dense order follow the ids, so what is later picked by position, such as the
// last unreached block, does not depend on how the block map iterates.
DenseGraph dense_graph(const ControlFlowGraph& g) {
  DenseGraph d;
  d.ids.reserve(g.blocks.size());
  for (const auto& [id, block] : g.blocks) d.ids.push_back(id);
  std::sort(d.ids.begin(), d.ids.end());
  d.index.reserve(d.ids.size());
  for (std::uint32_t i = 0; i < d.ids.size(); ++i) d.index.emplace(d.ids[i], i);
  d.preds.resize(d.ids.size());
  for (std::uint32_t i = 0; i < d.ids.size(); ++i) {
    for (std::size_t e : g.blocks.at(d.ids[i]).predecessors) {
      if (e >= g.edges.size()) continue;
      const auto it = d.index.find(g.edges[e].from);
      if (it != d.index.end()) d.preds[i].push_back(it->second);
    }
  }
  return d;
}

// Immediate dominators under a virtual root (index n) whose children are
// the entry and every other block without incoming edges; kUndefined for a
// block the virtual root does not reach.
std::vector<std::uint32_t> immediate_dominators(const DenseGraph& d, std::uint32_t entry) {
  const std::uint32_t n = static_cast<std::uint32_t>(d.ids.size());
  const std::uint32_t root = n;
  std::vector<bool> is_root(n, false);
  std::vector<std::vector<std::uint32_t>> succ(n + 1);
  succ[root].push_back(entry);
  is_root[entry] = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == entry) continue;  // the entry's own incoming edges do not count
    if (d.preds[i].empty()) {
      is_root[i] = true;
      succ[root].push_back(i);
    }
    for (std::uint32_t p : d.preds[i]) succ[p].push_back(i);
  }

  // Reverse postorder from the virtual root.
  std::vector<std::uint32_t> order;  // postorder
  std::vector<std::uint32_t> rpo_number(n + 1, kUndefined);
  {
    std::vector<bool> seen(n + 1, false);
    std::vector<std::pair<std::uint32_t, std::size_t>> stack;
    stack.emplace_back(root, 0);
    seen[root] = true;
    while (!stack.empty()) {
      // Both names refer into the stack, whose storage a push may move, so the cursor is advanced
      // before the push and neither is used after it.
      auto& [node, next] = stack.back();
      if (next < succ[node].size()) {
        const std::uint32_t s = succ[node][next++];
        if (!seen[s]) {
          seen[s] = true;
          stack.emplace_back(s, 0);
        }
      } else {
        order.push_back(node);
        stack.pop_back();
      }
    }
    std::reverse(order.begin(), order.end());
    for (std::uint32_t i = 0; i < order.size(); ++i) rpo_number[order[i]] = i;
  }

  std::vector<std::uint32_t> idom(n + 1, kUndefined);
  // The root is its own dominator and has number 0, which gives intersect a place to stop.
  idom[root] = root;
  // Climbs from whichever block has the larger reverse postorder number until both meet at the
  // nearest common dominator. In a diamond 0 -> 1, 0 -> 2, 1 -> 3, 2 -> 3, the sources 1 and 2 of
  // block 3 both climb to 0.
  auto intersect = [&](std::uint32_t a, std::uint32_t b) {
    while (a != b) {
      while (rpo_number[a] > rpo_number[b]) a = idom[a];
      while (rpo_number[b] > rpo_number[a]) b = idom[b];
    }
    return a;
  };
  const std::uint32_t root_only[1] = {root};
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t k = 1; k < order.size(); ++k) {
      const std::uint32_t b = order[k];
      std::span<const std::uint32_t> sources =
          is_root[b] ? std::span<const std::uint32_t>(root_only) : std::span<const std::uint32_t>(d.preds[b]);
      std::uint32_t chosen = kUndefined;
      for (std::uint32_t p : sources) {
        // An unreached source is dominated by every block, so it takes nothing away from the
        // intersection. A source not yet visited, such as that of a back edge, is taken up in the
        // next pass.
        if (idom[p] == kUndefined) continue;
        chosen = chosen == kUndefined ? p : intersect(p, chosen);
      }
      if (idom[b] != chosen) {
        idom[b] = chosen;
        changed = true;
      }
    }
  }
  // Drops the root's own slot; a remaining value of n still means that the block hangs directly
  // under the virtual root.
  idom.pop_back();
  return idom;
}

std::shared_ptr<DominatorTree> dominator_tree(const ControlFlowGraph& g, DenseGraph d, std::uint32_t entry) {
  const std::vector<std::uint32_t> idom = immediate_dominators(d, entry);
  const std::uint32_t n = static_cast<std::uint32_t>(d.ids.size());
  auto tree = std::make_shared<DominatorTree>();
  tree->parent.assign(n, DominatorTree::kNoParent);
  tree->pre.assign(n, 0);
  tree->post.assign(n, 0);
  tree->depth.assign(n, 0);
  tree->full.assign(n, false);
  std::vector<std::vector<std::uint32_t>> children(n);
  std::vector<std::uint32_t> roots;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (idom[i] == kUndefined) {
      tree->full[i] = true;
    } else if (idom[i] == n) {
      roots.push_back(i);
    } else {
      tree->parent[i] = idom[i];
      children[idom[i]].push_back(i);
    }
  }
  // One clock counts entering and leaving and runs on across the roots, so a block's interval from
  // pre to post encloses those of the blocks it dominates, and separate roots get disjoint
  // intervals. A first root with one child gets pre 0 and post 3, the child pre 1 and post 2.
  std::uint32_t clock = 0;
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  for (std::uint32_t r : roots) {
    // Depth counts the block itself, so it equals the size of the block's dominator set.
    tree->depth[r] = 1;
    tree->pre[r] = clock++;
    stack.emplace_back(r, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < children[node].size()) {
        const std::uint32_t c = children[node][next++];
        tree->depth[c] = tree->depth[node] + 1;
        tree->pre[c] = clock++;
        stack.emplace_back(c, 0);
      } else {
        tree->post[node] = clock++;
        stack.pop_back();
      }
    }
  }
  tree->edge_ends.reserve(g.edges.size());
  for (const Edge& e : g.edges) tree->edge_ends.emplace_back(e.from, e.to);
  tree->ids = std::move(d.ids);
  tree->index = std::move(d.index);
  return tree;
}

}  // namespace analysis_impl

void analyze_cfg(ControlFlowGraph& g) {
  using namespace analysis_impl;
  if (!g.entry || !get_block(g, *g.entry)) return;
  DenseGraph d = dense_graph(g);
  // Looked up before d is moved into the tree.
  const std::uint32_t entry = d.index.at(*g.entry);
  const std::shared_ptr<const DominatorTree> tree = dominator_tree(g, std::move(d), entry);
  const std::uint32_t n = static_cast<std::uint32_t>(tree->ids.size());

  for (auto& [id, block] : g.blocks) {
    block.dominators = DominatorSet(tree, tree->index.at(id));
    block.immediate_dominator.reset();
    block.dominator_children.clear();
  }

  // A block that nothing reaches has every other block as a strict
  // dominator; the nearest is the last of the largest sets that contains
  // all the others: another such block, else a block that every reached
  // block dominates.
  std::vector<std::uint32_t> unreached;
  // With a single unreached block, its nearest dominator must be dominated by all n - 1 reached
  // blocks, which means depth n - 1. For n = 4 that is a block of depth 3; where the reached
  // blocks branch, none has that depth and no link is made.
  std::optional<std::uint32_t> deepest_chain;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (tree->full[i]) unreached.push_back(i);
    else if (tree->depth[i] + 1 == n) deepest_chain = i;
  }
  auto link = [&](std::uint32_t child, std::uint32_t parent) {
    g.blocks.at(tree->ids[child]).immediate_dominator = tree->ids[parent];
    g.blocks.at(tree->ids[parent]).dominator_children.insert(tree->ids[child]);
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == entry) continue;
    if (!tree->full[i]) {
      if (tree->parent[i] != DominatorTree::kNoParent) link(i, tree->parent[i]);
    } else if (unreached.size() >= 2) {
      // The last unreached block takes the one before it, since a block is not its own strict
      // dominator. Unreached ids 4, 6 and 9 give 4 -> 9, 6 -> 9 and 9 -> 6, so these parent links
      // contain a cycle and a climb along them does not end at a root.
      link(i, unreached.back() == i ? unreached[unreached.size() - 2] : unreached.back());
    } else if (deepest_chain) {
      link(i, *deepest_chain);
    }
  }
}

std::vector<NaturalLoop> find_natural_loops(const ControlFlowGraph& g) {
  std::vector<NaturalLoop> loops;
  std::unordered_map<BlockId, std::size_t> by_header;
  for (const Edge& e : g.edges) {
    const BasicBlock* source = get_block(g, e.from);
    if (!source || source->dominators.empty() || !source->dominators.contains(e.to)) continue;
    // The map holds positions, not pointers, because `loops` may move its records as it grows.
    auto [it, added] = by_header.emplace(e.to, loops.size());
    if (added) loops.push_back(NaturalLoop{e.to, {e.to}});
    NaturalLoop& loop = loops[it->second];
    // A source already in the body had its predecessors followed when it was added, and the source
    // of a self edge is the header, so neither needs a walk.
    if (!loop.body.insert(e.from).second) continue;
    std::deque<BlockId> queue{e.from};
    while (!queue.empty()) {
      const BlockId x = queue.front();
      queue.pop_front();
      const BasicBlock* block = get_block(g, x);
      if (!block) continue;
      for (std::size_t p : block->predecessors) {
        if (p >= g.edges.size()) continue;
        const BlockId src = g.edges[p].from;
        // Stopping at the header keeps the walk inside the loop. Inserting before queueing means a
        // block is queued once, so the walk ends even where the body contains cycles.
        if (src != loop.header && loop.body.insert(src).second) queue.push_back(src);
      }
    }
  }
  return loops;
}

}  // namespace brisel::cfg
