#include "brisel_core/src/cfg/ssa_dse.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "brisel_core/src/cfg/ir_walks.h"

namespace brisel::cfg {

using ir::IROpCode;

namespace dse_impl {

// Per block, what a forward walk needs of its statements without scanning
// them again: where the next statement that is neither a Nop nor a simple
// store stands, and where each name's simple stores stand.
struct BlockScan {
  std::vector<std::size_t> next_blocker;  // by position; size() when none follows
  std::unordered_map<std::string, std::vector<std::size_t>> stores;
};

class Analysis {
 public:
  Analysis(const ControlFlowGraph& g, const SsaInfo& ssa) : g_(g), ssa_(ssa) {}

  StatementSet run() {
    StatementSet result;
    if (!g_.exit) return result;
    count_reads();
    match_region_ = match_region(g_);
    find_literal_only_names();

    std::vector<SsaValue> work;
    for (const auto& [value, site] : ssa_.def_sites) {
      if (count(value) == 0) work.push_back(value);
    }
    while (!work.empty()) {
      const SsaValue value = work.back();
      work.pop_back();
      if (count(value) != 0) continue;
      const DefSite& site = ssa_.def_sites.at(value);
      if (site.kind != DefSite::Kind::Statement) continue;
      const StatementPos pos{site.block, site.index};
      if (result.contains(pos) || match_region_.contains(site.block)) continue;
      const BasicBlock* block = get_block(g_, site.block);
      if (!block || site.index >= block->statements.size()) continue;
      const auto name = store_target(block->statements[site.index], ssa_);
      if (!name || !reads_an_assigned_value(block->statements[site.index], pos, *block)) continue;
      if (!every_path_covered(site.block, site.index, *name)) continue;
      result.insert(pos);
      const auto uses = ssa_.statement_uses.find(pos);
      if (uses == ssa_.statement_uses.end()) continue;
      for (const SsaValue& read : uses->second) {
        std::uint64_t& c = read_counts_[read];
        if (c > 0 && --c == 0) work.push_back(read);
      }
    }
    return result;
  }

 private:
  std::uint64_t count(SsaValue v) const {
    const auto it = read_counts_.find(v);
    return it == read_counts_.end() ? 0 : it->second;
  }

  // A store that copies a variable reads it, and a read of a name not yet
  // assigned fails: such a store stays unless the value it reads comes
  // from an assignment that is sure to have run (earlier in the block, or
  // in a block that dominates it).
  bool reads_an_assigned_value(const ir::IR& statement, StatementPos pos, const BasicBlock& block) const {
    if (!statement.get<ir::Op>().args[1].is<ir::Ref>()) return true;
    const auto uses = ssa_.statement_uses.find(pos);
    if (uses == ssa_.statement_uses.end() || uses->second.size() != 1) return false;
    const auto site = ssa_.def_sites.find(uses->second[0]);
    if (site == ssa_.def_sites.end() || site->second.kind != DefSite::Kind::Statement) return false;
    if (site->second.block == pos.first) return site->second.index < pos.second;
    return block.dominators.contains(site->second.block);
  }

  void count_reads() {
    for (const auto& [value, site] : ssa_.def_sites) read_counts_.emplace(value, 0);
    // Phis that count: those read, directly or through phis that count.
    std::vector<SsaValue> live;
    std::unordered_set<SsaValue, SsaValueHash> seen;
    auto reach = [&](SsaValue v) {
      if (seen.insert(v).second) live.push_back(v);
    };
    for (const auto& [pos, reads] : ssa_.statement_uses) {
      for (const SsaValue& v : reads) {
        ++read_counts_[v];
        reach(v);
      }
    }
    if (const auto exit = ssa_.block_states.find(*g_.exit); exit != ssa_.block_states.end()) {
      for (const auto& [var, v] : exit->second.current_defs) {
        ++read_counts_[v];
        reach(v);
      }
    }
    while (!live.empty()) {
      const SsaValue v = live.back();
      live.pop_back();
      const auto site = ssa_.def_sites.find(v);
      if (site == ssa_.def_sites.end() || site->second.kind != DefSite::Kind::Phi) continue;
      const auto st = ssa_.block_states.find(site->second.block);
      if (st == ssa_.block_states.end() || site->second.index >= st->second.phis.size()) continue;
      for (const auto& operand : st->second.phis[site->second.index].operands) {
        if (!operand) continue;
        ++read_counts_[*operand];
        reach(*operand);
      }
    }
  }

  void find_literal_only_names() {
    std::unordered_map<std::string, bool> literal;
    std::unordered_set<std::string> nested;
    for (const auto& [id, block] : g_.blocks) {
      for (const ir::IR& s : block.statements) {
        if (const auto* op = s.as<ir::Op>(); op && op->opcode == IROpCode::SetLocals) {
          const bool flag = op->args.size() >= 3 && is_false(op->args[2]) && is_scalar_literal(op->args[1]);
          for (const std::string& name : assigned_names(s)) {
            auto [it, added] = literal.emplace(name, true);
            it->second = it->second && flag;
          }
          for (std::size_t i = 1; i < op->args.size(); ++i) collect_nested_assignments(op->args[i], nested);
        } else {
          collect_nested_assignments(s, nested);
        }
      }
      if (block.condition) collect_nested_assignments(*block.condition, nested);
    }
    for (const auto& [name, only_literals] : literal) {
      if (only_literals && !nested.contains(name)) literal_only_names_.insert(name);
    }
  }

  static bool is_false(const ir::IR& n) {
    const auto* b = n.as<ir::Bool>();
    return b && !b->value;
  }

  const BlockScan& scan(BlockId id, const BasicBlock& block) {
    auto [it, added] = scans_.try_emplace(id);
    if (!added) return it->second;
    BlockScan& s = it->second;
    const std::size_t n = block.statements.size();
    s.next_blocker.assign(n + 1, n);
    for (std::size_t k = n; k-- > 0;) {
      const ir::IR& statement = block.statements[k];
      if (is_op(statement, IROpCode::Nop)) {
        s.next_blocker[k] = s.next_blocker[k + 1];
      } else if (auto name = store_target(statement, ssa_)) {
        s.next_blocker[k] = s.next_blocker[k + 1];
        s.stores[*name].push_back(k);
      } else {
        s.next_blocker[k] = k;
      }
    }
    for (auto& [name, positions] : s.stores) std::reverse(positions.begin(), positions.end());
    return s;
  }

  // Whether every path from the store of `name` at (d, i) meets another
  // simple store of the name before anything that could read it. The
  // answer depends only on the graph, so each store is walked once.
  bool every_path_covered(BlockId d, std::size_t i, const std::string& name) {
    if (!witness_) build_witness_forest();
    const std::vector<BlockId>* storing = nullptr;
    if (const auto it = storing_blocks_.find(name); it != storing_blocks_.end()) storing = &it->second;
    std::unordered_set<BlockId> visited;
    std::vector<std::pair<BlockId, std::size_t>> stack{{d, i + 1}};
    while (!stack.empty()) {
      const auto [c, k] = stack.back();
      stack.pop_back();
      const BasicBlock* block = get_block(g_, c);
      if (!block) return false;
      const BlockScan& s = scan(c, *block);
      const std::size_t n = block->statements.size();
      const std::size_t blocker = k < n ? s.next_blocker[k] : n;
      std::size_t store = n;
      if (const auto it = s.stores.find(name); it != s.stores.end()) {
        const auto at = std::lower_bound(it->second.begin(), it->second.end(), k);
        if (at != it->second.end()) store = *at;
      }
      if (store < blocker) continue;  // covered on this path
      if (k == 0 && leads_to_a_read(c, storing)) return false;
      if (blocker < n) return false;
      if (block->condition && !literal_condition(*block->condition)) return false;
      if (block->successors.empty()) return false;
      for (std::size_t e : block->successors) {
        if (e >= g_.edges.size()) return false;
        const Edge& edge = g_.edges[e];
        if (edge.kind == EdgeKind::Return || edge.to == *g_.exit) return false;
        if (visited.insert(edge.to).second) stack.emplace_back(edge.to, 0);
      }
    }
    return true;
  }

  // A block where a walk stops without covering, whatever the name: a
  // statement that is neither a Nop nor a simple store, a condition that is
  // not literal, no successors, or an edge that returns or ends the graph.
  bool stops_walks(BlockId id) {
    const BasicBlock* block = get_block(g_, id);
    if (!block) return true;
    const BlockScan& s = scan(id, *block);
    if (s.next_blocker[0] < block->statements.size()) return true;
    if (block->condition && !literal_condition(*block->condition)) return true;
    if (block->successors.empty()) return true;
    for (std::size_t e : block->successors) {
      if (e >= g_.edges.size() || g_.edges[e].kind == EdgeKind::Return || g_.edges[e].to == *g_.exit) return true;
    }
    return false;
  }

  // For every block from which a walk can reach a stopping block, one such
  // path: the blocks form a forest whose roots stop walks, each other block
  // pointing to the successor it reaches a root through. A walk that meets
  // block c (from its first statement) fails when c's path holds no block
  // that stores the name before anything stops it: that path then reaches
  // a root through blocks the walk passes. The paths make most failing
  // walks cost one test instead of a pass over the rest of the graph.
  void build_witness_forest() {
    witness_ = std::make_unique<WitnessForest>();
    WitnessForest& f = *witness_;
    std::unordered_map<BlockId, std::vector<BlockId>> sources;  // by successor
    std::vector<BlockId> roots;
    for (const auto& [id, block] : g_.blocks) {
      if (stops_walks(id)) {
        roots.push_back(id);
        continue;
      }
      for (std::size_t e : block.successors) sources[g_.edges[e].to].push_back(id);
    }
    std::sort(roots.begin(), roots.end());
    std::unordered_map<BlockId, std::vector<BlockId>> children;
    std::unordered_set<BlockId> reached(roots.begin(), roots.end());
    std::deque<BlockId> queue(roots.begin(), roots.end());
    while (!queue.empty()) {
      const BlockId c = queue.front();
      queue.pop_front();
      const auto it = sources.find(c);
      if (it == sources.end()) continue;
      for (BlockId p : it->second) {
        if (!reached.insert(p).second) continue;
        children[c].push_back(p);
        queue.push_back(p);
      }
    }
    std::uint32_t clock = 0;
    for (BlockId r : roots) {
      std::vector<std::pair<BlockId, std::size_t>> stack{{r, 0}};
      f.enter[r] = clock++;
      while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const auto kids = children.find(node);
        if (kids != children.end() && next < kids->second.size()) {
          const BlockId child = kids->second[next++];
          f.enter[child] = clock++;
          stack.emplace_back(child, 0);
        } else {
          f.leave[node] = clock++;
          stack.pop_back();
        }
      }
    }
    for (const auto& [id, block] : g_.blocks) {
      const BlockScan& s = scan(id, block);
      for (const auto& [name, positions] : s.stores) {
        if (positions.front() < s.next_blocker[0]) storing_blocks_[name].push_back(id);
      }
    }
  }

  // Whether block c's path to a stopping block holds no block that stores
  // the name first (`storing`, the blocks that do), so a walk meeting c
  // fails. Names stored in many blocks are left to the walk itself.
  bool leads_to_a_read(BlockId c, const std::vector<BlockId>* storing) const {
    const WitnessForest& f = *witness_;
    const auto at = f.enter.find(c);
    if (at == f.enter.end()) return false;  // no stopping block is reachable
    constexpr std::size_t kMostStoringBlocks = 64;
    if (storing && storing->size() > kMostStoringBlocks) return false;
    const std::uint32_t c_in = at->second;
    const std::uint32_t c_out = f.leave.at(c);
    if (storing) {
      for (BlockId b : *storing) {
        const auto b_in = f.enter.find(b);
        if (b_in != f.enter.end() && b_in->second <= c_in && c_out <= f.leave.at(b)) return false;
      }
    }
    return true;
  }

  bool literal_condition(const ir::IR& condition) const {
    if (is_scalar_literal(condition)) return true;
    const auto* ref = condition.as<ir::Ref>();
    return ref && literal_only_names_.contains(ref->name);
  }

  const ControlFlowGraph& g_;
  const SsaInfo& ssa_;
  std::unordered_map<SsaValue, std::uint64_t, SsaValueHash> read_counts_;
  std::unordered_set<BlockId> match_region_;
  std::unordered_set<std::string> literal_only_names_;
  std::unordered_map<BlockId, BlockScan> scans_;
  struct WitnessForest {
    std::unordered_map<BlockId, std::uint32_t> enter, leave;  // preorder interval
  };
  std::unique_ptr<WitnessForest> witness_;
  std::unordered_map<std::string, std::vector<BlockId>> storing_blocks_;
};

}  // namespace dse_impl

StatementSet eliminate_dead_stores(const ControlFlowGraph& g, const SsaInfo& ssa) {
  return dse_impl::Analysis(g, ssa).run();
}

std::optional<std::string> store_target(const ir::IR& statement, const SsaInfo& ssa) {
  const auto* op = statement.as<ir::Op>();
  if (!op || op->opcode != IROpCode::SetLocals || op->args.size() < 3) return std::nullopt;
  const auto* single = op->args[2].as<ir::Bool>();
  if (!single || single->value) return std::nullopt;
  const ir::IR& value = op->args[1];
  if (!is_scalar_literal(value)) {
    const auto* ref = value.as<ir::Ref>();
    if (!ref || !var_id(ssa, ref->name)) return std::nullopt;
  }
  std::vector<std::string> names = assigned_names(statement);
  if (names.size() != 1) return std::nullopt;
  return std::move(names[0]);
}

std::unordered_set<BlockId> match_region(const ControlFlowGraph& g) {
  std::unordered_set<BlockId> region;
  for (const auto& [id, block] : g.blocks) {
    if (!block.merge_block) continue;
    const bool has_match = std::any_of(block.statements.begin(), block.statements.end(),
                                       [](const ir::IR& s) { return is_op(s, IROpCode::OpMatch); });
    if (!has_match) continue;
    const BlockId merge = *block.merge_block;
    std::vector<BlockId> stack;
    for (std::size_t e : block.successors) {
      if (e < g.edges.size() && g.edges[e].kind == EdgeKind::TrueBranch) stack.push_back(g.edges[e].to);
    }
    // Last in, first out, starting from the first case.
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
      const BlockId b = stack.back();
      stack.pop_back();
      if (b == merge || !region.insert(b).second) continue;
      const BasicBlock* inner = get_block(g, b);
      if (!inner) continue;
      for (std::size_t e : inner->successors) {
        if (e < g.edges.size() && !is_jump_kind(g.edges[e].kind)) stack.push_back(g.edges[e].to);
      }
    }
  }
  return region;
}

void collect_nested_assignments(const ir::IR& node, std::unordered_set<std::string>& names) {
  walk_preorder(node, [&](const ir::IR& n) {
    if (n.is<ir::Broadcast>()) return false;
    if (is_op(n, IROpCode::SetLocals)) {
      for (std::string& name : assigned_names(n)) names.insert(std::move(name));
    }
    return true;
  });
}

}  // namespace brisel::cfg
