/*
 * Turns a stretch of the graph back into nested while, for and if statements. The walk goes from a
 * start block towards a stop block, follows plain edges, and asks for a nested region for a loop
 * body or an if side; waiting regions sit on an explicit stack instead of the call stack. Where
 * the sides of an if meet is found by a merge search, which takes a quick form when the dominator
 * data matches the graph and a plain one otherwise. The context carries visited blocks and the
 * search index between regions, so the graph must not be edited while a context is in use.
 */
#include "brisel_core/src/cfg/region.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>

namespace brisel::cfg {

using ir::IROpCode;

namespace region_detail {

// Whether the fast merge search may run, and the order it needs. It may
// when the dominator sets are those of the graph as it is now (one tree,
// computed for exactly these blocks and edges), the block lists mirror the
// edge list, the entry has no incoming edge, and the edges that are not
// back edges form no cycle. Then a block the branch dominates is reached
// from either side only through blocks the branch dominates, which lets
// both searches stop early without changing their answer.
struct MergeIndex {
  // Stays false unless every check of make_merge_index passes; the other two fields may be read
  // only when it is true.
  bool fast = false;
  const DominatorTree* tree = nullptr;
  std::vector<std::uint32_t> topo;  // by the tree's dense index
};

// An edge is a back edge when its target dominates its source, so a block's edge to itself counts.
// With an empty dominator set the answer is false.
bool is_back_edge(const BasicBlock& from, BlockId to) { return from.dominators.contains(to); }

// Gives an index in every case; a failed check returns it with fast unset, which sends the caller
// to the plain search.
std::shared_ptr<MergeIndex> make_merge_index(const ControlFlowGraph& g) {
  auto index = std::make_shared<MergeIndex>();
  if (!g.entry) return index;
  const BasicBlock* entry = get_block(g, *g.entry);
  if (!entry || !entry->predecessors.empty()) return index;
  const DominatorTree* tree = entry->dominators.tree();
  // Comparing the sizes first keeps the index into edge_ends in range below, and already catches
  // an added block or edge.
  if (!tree || tree->ids.size() != g.blocks.size() || tree->edge_ends.size() != g.edges.size()) return index;
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    if (tree->edge_ends[i] != std::make_pair(g.edges[i].from, g.edges[i].to)) return index;
  }
  const std::size_t n = tree->ids.size();
  std::vector<bool> in_succ(g.edges.size(), false), in_pred(g.edges.size(), false);
  std::vector<std::uint32_t> indegree(n, 0);
  for (const auto& [id, block] : g.blocks) {
    // The tree is compared first, because a node number means something only within its own tree.
    if (block.dominators.tree() != tree || tree->ids[block.dominators.node()] != id) return index;
    for (std::size_t e : block.successors) {
      // A repeated index, or one listed under the wrong block, would make the degree count below
      // wrong.
      if (e >= g.edges.size() || in_succ[e] || g.edges[e].from != id) return index;
      in_succ[e] = true;
    }
    for (std::size_t e : block.predecessors) {
      if (e >= g.edges.size() || in_pred[e] || g.edges[e].to != id) return index;
      in_pred[e] = true;
    }
  }
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    // Together with the checks above, this shows that each edge is listed exactly once at both
    // ends. Both end blocks therefore exist, and the lookups with at() cannot throw.
    if (!in_succ[e] || !in_pred[e]) return index;
    const BasicBlock& from = g.blocks.at(g.edges[e].from);
    if (!is_back_edge(from, g.edges[e].to)) ++indegree[tree->index.at(g.edges[e].to)];
  }
  // Kahn's order over the forward edges.
  std::vector<std::uint32_t> ready;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) ready.push_back(i);
  }
  index->topo.assign(n, 0);
  std::uint32_t placed = 0;
  while (!ready.empty()) {
    const std::uint32_t i = ready.back();
    ready.pop_back();
    index->topo[i] = placed++;
    const BasicBlock& block = g.blocks.at(tree->ids[i]);
    for (std::size_t e : block.successors) {
      const BlockId to = g.edges[e].to;
      if (is_back_edge(block, to)) continue;
      if (--indegree[tree->index.at(to)] == 0) ready.push_back(tree->index.at(to));
    }
  }
  // Blocks left over lie on or behind a cycle without a back edge. Two blocks that jump to each
  // other and are both entered from outside are such a case: neither dominates the other.
  if (placed != n) return index;
  index->fast = true;
  index->tree = tree;
  return index;
}

// Takes the first block of the then side's preorder that the else side also reaches and the branch
// dominates. If a leads to t and f and both lead to m, the preorder t, m passes over t and returns
// m. The sides themselves are not candidates, and stop is the answer when they do not meet.
BlockId merge_block_literal(const ControlFlowGraph& g, BlockId a, BlockId t, BlockId f, BlockId stop) {
  const std::vector<BlockId> from_t = reachable_blocks(g, t);
  const std::vector<BlockId> from_f = reachable_blocks(g, f);
  const std::unordered_set<BlockId> in_f(from_f.begin(), from_f.end());
  for (BlockId u : from_t) {
    if (u == t || u == f || !in_f.contains(u)) continue;
    const BasicBlock* block = get_block(g, u);
    if (block && block->dominators.contains(a)) return u;
  }
  return stop;
}

BlockId merge_block(RegionContext& ctx, BlockId a, BlockId t, BlockId f, BlockId stop) {
  const ControlFlowGraph& g = ctx.graph;
  // Built on the first if of a context and reused for the later ones.
  if (!ctx.merge_index) ctx.merge_index = make_merge_index(g);
  const MergeIndex& index = *ctx.merge_index;
  const BasicBlock* branch = get_block(g, a);
  // The early stops below rest on both sides lying ahead of the branch and on a verified index; in
  // other cases the plain search decides.
  if (!index.fast || !branch || !get_block(g, t) || !get_block(g, f) || is_back_edge(*branch, t) ||
      is_back_edge(*branch, f)) {
    return merge_block_literal(g, a, t, f, stop);
  }
  auto dominated = [&](BlockId x) { return g.blocks.at(x).dominators.contains(a); };
  auto topo = [&](BlockId x) { return index.topo[index.tree->index.at(x)]; };

  // The else side, explored in forward order only as far as the candidate
  // being asked about: every block it reaches before that point is found.
  using Item = std::pair<std::uint32_t, BlockId>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> frontier;
  std::unordered_set<BlockId> reached_from_f{f};
  frontier.emplace(topo(f), f);
  auto else_reaches = [&](BlockId u) {
    const std::uint32_t limit = topo(u);
    // Forward edges lead from a lower position to a higher one, so whatever leads to u lies below
    // its position. With f at 2 and u at 5, entries up to 5 are expanded and one at 7 waits for a
    // later question. Heap and set persist between calls, so a block is expanded at most once.
    while (!frontier.empty() && frontier.top().first <= limit) {
      const BasicBlock& x = g.blocks.at(frontier.top().second);
      frontier.pop();
      for (std::size_t e : x.successors) {
        const BlockId w = g.edges[e].to;
        // Leaving the blocks the branch dominates cannot lead back to a candidate by forward
        // edges, so such paths are cut.
        if (is_back_edge(x, w) || !dominated(w)) continue;
        if (reached_from_f.insert(w).second) frontier.emplace(topo(w), w);
      }
    }
    return reached_from_f.contains(u);
  };

  // The then side's preorder, as reachable_blocks gives it, up to the first
  // candidate.
  std::vector<BlockId> stack{t};
  std::unordered_set<BlockId> seen;
  while (!stack.empty()) {
    const BlockId d = stack.back();
    stack.pop_back();
    if (!seen.insert(d).second) continue;
    // Asked in the order in which blocks are popped, so the first yes is the block the plain
    // search would return.
    if (d != t && d != f && else_reaches(d)) return d;
    const BasicBlock& block = g.blocks.at(d);
    for (std::size_t e : block.successors) {
      const BlockId w = g.edges[e].to;
      if (is_back_edge(block, w) || !dominated(w)) continue;
      stack.push_back(w);
    }
  }
  return stop;
}

}  // namespace region_detail

namespace region_impl {

bool is_op(const ir::IR& node, IROpCode opcode) {
  const auto* op = node.as<ir::Op>();
  return op && op->opcode == opcode;
}

void append_statements(ir::Nodes& out, const BasicBlock& block) {
  for (const ir::IR& s : block.statements) {
    // The statements are cloned because the graph keeps its own. A Nop, such as loop motion leaves
    // behind, disappears from the output here.
    if (!is_op(s, IROpCode::Nop)) out.push_back(ir::ir_clone(s));
  }
}

std::optional<std::size_t> first_successor(const ControlFlowGraph& g, const BasicBlock& block, EdgeKind kind) {
  for (std::size_t e : block.successors) {
    if (e < g.edges.size() && g.edges[e].kind == kind) return e;
  }
  return std::nullopt;
}

// One region being rebuilt; a region that needs a nested one (a loop body,
// an if side) waits on the stack until it is done.
struct Frame {
  // Start is left at once; Walk goes on along the blocks. The other three name the nested region
  // this one waits for, and so what is done with its result.
  enum class State : std::uint8_t { Start, Walk, LoopBody, ThenSide, ElseSide };
  // The block the region has reached. It stays on the loop header or branch while a nested region
  // runs.
  BlockId a = 0;
  // The region ends before this block and does not emit it.
  BlockId b = 0;
  ir::Nodes out;
  State state = State::Start;
  ir::IR loop_statement;
  std::optional<ir::IR> condition;
  BlockId else_start = 0;
  // Stop block of both if sides, and the place where the walk goes on after the if.
  BlockId merge = 0;
  ir::Nodes then_out;
};

struct Call {
  BlockId start;
  BlockId stop;
};

class Rebuild {
 public:
  explicit Rebuild(RegionContext& ctx) : ctx_(ctx), g_(ctx.graph) {}

  ir::Nodes run(BlockId start, BlockId stop) {
    stack_.push_back(frame(start, stop));
    std::optional<ir::Nodes> result;
    for (;;) {
      // advance returns its request instead of pushing the frame itself, because a push may move
      // the stack's storage while it still holds a reference to the top frame.
      std::optional<Call> call = advance(stack_.back(), std::move(result));
      // A moved-from optional still counts as filled, so it is cleared before the next round.
      result.reset();
      if (call) {
        stack_.push_back(frame(call->start, call->stop));
        continue;
      }
      ir::Nodes done = std::move(stack_.back().out);
      stack_.pop_back();
      if (stack_.empty()) return done;
      result = std::move(done);
    }
  }

 private:
  static Frame frame(BlockId a, BlockId b) {
    Frame f;
    f.a = a;
    f.b = b;
    return f;
  }

  // Runs the region until it is done (nothing) or needs a nested region.
  std::optional<Call> advance(Frame& f, std::optional<ir::Nodes> nested) {
    switch (f.state) {
      case Frame::State::Start:
        // An empty region ends before its block is marked visited, so the outer region can still
        // emit that block.
        if (f.a == f.b) return std::nullopt;
        f.state = Frame::State::Walk;
        break;
      case Frame::State::Walk:
        break;
      // This state and the two below resume only when a nested region has just finished, so nested
      // holds a value.
      case Frame::State::LoopBody:
        if (!finish_loop(f, std::move(*nested))) return std::nullopt;
        break;
      case Frame::State::ThenSide:
        f.then_out = std::move(*nested);
        f.state = Frame::State::ElseSide;
        // The else side starts after the then side is complete; blocks the then side has visited
        // are not emitted again.
        return Call{f.else_start, f.merge};
      case Frame::State::ElseSide: {
        ir::IR condition = f.condition ? std::move(*f.condition) : placeholder_condition();
        f.condition.reset();
        f.out.push_back(make_if_node(std::move(condition), std::move(f.then_out), std::move(*nested)));
        f.then_out.clear();
        f.state = Frame::State::Walk;
        // The merge is the enclosing region's own stop, so whoever asked for this region goes on
        // from there.
        if (f.merge == f.b) return std::nullopt;
        f.a = f.merge;
        break;
      }
    }
    return walk(f);
  }

  std::optional<Call> walk(Frame& f) {
    for (;;) {
      // The set is shared by nested regions, so a block is emitted at most once, and arriving at a
      // visited block ends the region. This also bounds the walk on a cyclic graph.
      if (!ctx_.visited.insert(f.a).second) return std::nullopt;
      const BasicBlock* found = get_block(g_, f.a);
      if (!found) return std::nullopt;
      const BasicBlock& block = *found;

      const auto holds = [&](auto pred) { return std::any_of(block.statements.begin(), block.statements.end(), pred); };
      if (holds([](const ir::IR& s) { return is_op(s, IROpCode::OpMatch); })) {
        append_statements(f.out, block);
        // The arms live inside the match statement, so its outgoing edges are not followed; the
        // walk jumps to the recorded merge block or ends.
        if (!block.merge_block) return std::nullopt;
        f.a = *block.merge_block;
        if (f.a == f.b) return std::nullopt;
        continue;
      }

      if (block.successors.size() == 1) {
        const std::size_t e = block.successors[0];
        append_statements(f.out, block);
        // After a return, break or continue edge nothing of this region follows; the block's
        // statements have already been emitted.
        if (e >= g_.edges.size() || is_jump_kind(g_.edges[e].kind)) return std::nullopt;
        const BlockId w = g_.edges[e].to;
        // A back edge ends a loop body, and reaching the stop ends the region.
        if (block.dominators.contains(w) || w == f.b) return std::nullopt;
        f.a = w;
        continue;
      }

      if (block.successors.size() == 2) {
        const auto loop = std::find_if(block.statements.begin(), block.statements.end(), [](const ir::IR& s) {
          return is_op(s, IROpCode::OpWhile) || is_op(s, IROpCode::OpFor);
        });
        if (loop != block.statements.end()) {
          f.loop_statement = ir::ir_clone(*loop);
          f.state = Frame::State::LoopBody;
          // The body's stop is this header, so it ends when control comes back round. Without a
          // true branch the loop gets an empty body.
          if (auto e = first_successor(g_, block, EdgeKind::TrueBranch)) return Call{g_.edges[*e].to, f.a};
          if (!finish_loop(f, {})) return std::nullopt;
          continue;
        }
        std::optional<ir::IR> condition;
        if (block.condition) condition = ir::ir_clone(*block.condition);
        append_statements(f.out, block);
        const Edge* first = block.successors[0] < g_.edges.size() ? &g_.edges[block.successors[0]] : nullptr;
        const Edge* second = block.successors[1] < g_.edges.size() ? &g_.edges[block.successors[1]] : nullptr;
        if (!first || !second) return std::nullopt;
        // The two edges may have been added in either order. After the swap the true side is
        // first, and a pair of other kinds ends the region.
        if (first->kind == EdgeKind::FalseBranch && second->kind == EdgeKind::TrueBranch) std::swap(first, second);
        if (first->kind != EdgeKind::TrueBranch || second->kind != EdgeKind::FalseBranch) return std::nullopt;
        const BlockId t = first->to;
        f.else_start = second->to;
        // If the sides do not meet, the merge equals this region's stop, and the ElseSide step
        // then ends the region after the if.
        f.merge = region_detail::merge_block(ctx_, f.a, t, f.else_start, f.b);
        f.condition = std::move(condition);
        f.state = Frame::State::ThenSide;
        return Call{t, f.merge};
      }

      append_statements(f.out, block);
      return std::nullopt;
    }
  }

  // Emits the loop around its body; false when the region ends here.
  bool finish_loop(Frame& f, ir::Nodes body) {
    f.state = Frame::State::Walk;
    ir::IR statement = std::move(f.loop_statement);
    ir::Op& op = statement.get<ir::Op>();
    if (op.opcode == IROpCode::OpFor) {
      if (op.args.size() >= 2) {
        f.out.push_back(make_for_loop(std::move(op.args[0]), std::move(op.args[1]), std::move(body)));
      }
    } else {
      ir::IR condition = op.args.empty() ? placeholder_condition() : std::move(op.args[0]);
      f.out.push_back(make_while_loop(std::move(condition), std::move(body)));
    }
    // The walk has not moved since the header was found, so f.a still names it.
    const BasicBlock& header = g_.blocks.at(f.a);
    const auto exit = first_successor(g_, header, EdgeKind::FalseBranch);
    // Without a false edge the loop has no normal way out, so nothing follows it in this region.
    if (!exit || g_.edges[*exit].to == f.b) return false;
    f.a = g_.edges[*exit].to;
    return true;
  }

  RegionContext& ctx_;
  const ControlFlowGraph& g_;
  std::vector<Frame> stack_;
};

ir::IR op(IROpCode opcode, ir::Nodes args) { return ir::IR(ir::Op(opcode, std::move(args))); }

}  // namespace region_impl

ir::Nodes rebuild_regions(RegionContext& ctx, BlockId start, BlockId stop) {
  return region_impl::Rebuild(ctx).run(start, stop);
}

// Preorder without back edges. Successors are pushed in order and popped from the end, so with
// successors 1 and 2, block 2 and what lies behind it come first. A start id without a block is
// still returned.
std::vector<BlockId> reachable_blocks(const ControlFlowGraph& g, BlockId start) {
  std::vector<BlockId> out;
  std::vector<BlockId> stack{start};
  std::unordered_set<BlockId> seen;
  while (!stack.empty()) {
    const BlockId d = stack.back();
    stack.pop_back();
    if (!seen.insert(d).second) continue;
    out.push_back(d);
    const BasicBlock* block = get_block(g, d);
    if (!block) continue;
    for (std::size_t e : block->successors) {
      if (e >= g.edges.size()) continue;
      const BlockId to = g.edges[e].to;
      if (!block->dominators.contains(to)) stack.push_back(to);
    }
  }
  return out;
}

ir::Nodes statements_without_nops(std::span<const ir::IR> statements) {
  ir::Nodes out;
  for (const ir::IR& s : statements) {
    if (!region_impl::is_op(s, IROpCode::Nop)) out.push_back(ir::ir_clone(s));
  }
  return out;
}

ir::IR make_block_node(ir::Nodes statements) { return region_impl::op(IROpCode::OpBlock, std::move(statements)); }

ir::IR make_while_loop(ir::IR condition, ir::Nodes body) {
  return region_impl::op(IROpCode::OpWhile, ir::nodes(std::move(condition), make_block_node(std::move(body))));
}

ir::IR make_for_loop(ir::IR target, ir::IR iterable, ir::Nodes body) {
  return region_impl::op(IROpCode::OpFor,
                         ir::nodes(std::move(target), std::move(iterable), make_block_node(std::move(body))));
}

ir::IR make_if_node(ir::IR condition, ir::Nodes then_statements, ir::Nodes else_statements) {
  ir::IR branch(ir::Tuple{ir::nodes(std::move(condition), make_block_node(std::move(then_statements)))});
  // The first argument is a tuple of (condition, block) pairs, here with a single pair.
  ir::Nodes args = ir::nodes(ir::IR(ir::Tuple{ir::nodes(std::move(branch))}));
  // An empty else side is left out, so the node then has one argument instead of two.
  if (!else_statements.empty()) args.push_back(make_block_node(std::move(else_statements)));
  return region_impl::op(IROpCode::OpIf, std::move(args));
}

// Stands in where a branch or while has no recorded condition: a Nop that holds True.
ir::IR placeholder_condition() { return region_impl::op(IROpCode::Nop, ir::nodes(ir::IR(ir::Bool{true}))); }

}  // namespace brisel::cfg
