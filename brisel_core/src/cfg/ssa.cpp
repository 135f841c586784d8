/*
 * Builds the SSA table in one pass over the graph and answers questions about it afterwards.
 * Builder walks the blocks in reverse postorder, numbering each assignment and resolving each read
 * through the blocks' current definitions. Where a read cannot be settled inside a block it goes
 * back through the predecessors, and phis made on the way are dropped again when they turn out to
 * carry a single value. Loop headers are completed last, when the definitions at the ends of their
 * loop bodies are known. The free functions below look up names, follow replaced phis, and list
 * the names that statements bind.
 */
#include "brisel_core/src/cfg/ssa.h"

#include <algorithm>
#include <unordered_set>

#include "brisel_core/src/cfg/ir_walks.h"

namespace brisel::cfg {

using ir::IROpCode;

namespace ssa_impl {

// The state of one construction: the table being filled, and which phis
// hold a value among their operands (so replacing a trivial phi touches
// only the phis that name it).
class Builder {
 public:
  explicit Builder(const ControlFlowGraph& g) : g_(g) {}

  // Good for one call per Builder, since the finished table is moved out at the end. Without an
  // entry block the order is empty: names and block states are still filled in, but no value is
  // made.
  SsaInfo run() {
    for (const auto& [id, block] : g_.blocks) {
      state(id);
      for (const ir::IR& s : block.statements) {
        if (!is_op(s, IROpCode::SetLocals)) continue;
        // Names are interned before any read is looked at, because a read is tracked only if its
        // name is already known. A loop body may read a name that is assigned only in a block
        // later in the order.
        for (const std::string& name : assigned_names(s)) intern_var(name);
      }
    }
    std::vector<BlockId> order;
    if (g_.entry) {
      order = postorder_blocks(*g_.entry);
      std::reverse(order.begin(), order.end());
    }
    std::unordered_set<BlockId> headers;
    if (!g_.edges.empty() && !g_.blocks.empty()) {
      for (const Edge& e : g_.edges) {
        const BasicBlock* from = get_block(g_, e.from);
        // An edge whose target dominates its source is a back edge. Its source comes later in the
        // order than the header, so the header cannot be sealed when it is reached.
        if (from && from->dominators.contains(e.to)) headers.insert(e.to);
      }
    }
    std::vector<SsaValue> reads;
    for (BlockId b : order) {
      if (!headers.contains(b)) seal_block(b);
      const BasicBlock* block = get_block(g_, b);
      if (!block) continue;
      for (std::size_t i = 0; i < block->statements.size(); ++i) {
        const ir::IR& s = block->statements[i];
        if (!ssa_.var_ids.empty()) {
          reads.clear();
          // Reads are resolved before the statement's own assignment is recorded. For x = x + 1
          // with x at version 0, the read yields version 0 and the store then makes version 1; the
          // other order would make the store read itself.
          statement_reads(s, [&](const std::string& name) {
            if (auto v = var_id(ssa_, name)) reads.push_back(read_variable(b, *v));
          });
          if (!reads.empty()) ssa_.statement_uses.insert_or_assign(StatementPos{b, i}, reads);
        }
        if (is_op(s, IROpCode::SetLocals)) {
          for (const std::string& name : assigned_names(s)) {
            const VarId v = intern_var(name);
            // A statement that assigns several names makes one value for each, all sharing the
            // same definition site. With the target (a, a) the second value becomes the current
            // one.
            const SsaValue value{v, take_version(v)};
            state(b).current_defs.insert_or_assign(v, value);
            ssa_.def_sites.insert_or_assign(value, DefSite{DefSite::Kind::Statement, b, i});
          }
        }
      }
    }
    // By now the statements of all blocks in the order have been processed, so reading along a
    // back edge sees what the loop body leaves behind.
    for (BlockId b : order) {
      if (headers.contains(b)) seal_block(b);
    }
    return std::move(ssa_);
  }

 private:
  template <class F>
  static void statement_reads(const ir::IR& s, F&& visit) {
    if (const auto* op = s.as<ir::Op>()) {
      if (op->opcode == IROpCode::SetLocals) {
        // Argument 0 is the target. Walking it would count a written name as a read whenever the
        // target is held as a Ref.
        if (op->args.size() >= 2) for_each_ref(op->args[1], visit);
        return;
      }
      for (const ir::IR& a : op->args) for_each_ref(a, visit);
      for (const auto& e : op->kwargs) for_each_ref(e.value, visit);
      return;
    }
    for_each_ref(s, visit);
  }

  VarId intern_var(const std::string& name) {
    const auto [it, added] = ssa_.var_ids.emplace(name, ssa_.var_names.size());
    if (added) ssa_.var_names.push_back(name);
    return it->second;
  }

  // Versions start at 0 for each variable, and statements and phis draw from the same counter, so
  // a (variable, version) pair is never given out twice.
  std::uint32_t take_version(VarId v) { return ssa_.next_version[v]++; }

  BlockSsa& state(BlockId b) { return ssa_.block_states[b]; }

  std::vector<BlockId> postorder_blocks(BlockId start) const {
    std::vector<BlockId> out;
    std::unordered_set<BlockId> visited{start};
    std::vector<std::pair<BlockId, std::size_t>> stack{{start, 0}};
    while (!stack.empty()) {
      auto& [b, next] = stack.back();
      const BasicBlock* block = get_block(g_, b);
      if (block && next < block->successors.size()) {
        // The successor index is advanced before anything is pushed, because the push may
        // reallocate the stack and leave these references dangling. Advancing first also gets past
        // an edge index that is out of range.
        const std::size_t e = block->successors[next++];
        if (e >= g_.edges.size()) continue;
        const BlockId to = g_.edges[e].to;
        if (visited.insert(to).second) stack.emplace_back(to, 0);
        continue;
      }
      out.push_back(b);
      stack.pop_back();
    }
    return out;
  }

  std::vector<BlockId> block_predecessors(BlockId b) const {
    std::vector<BlockId> out;
    const BasicBlock* block = get_block(g_, b);
    if (!block) return out;
    for (std::size_t e : block->predecessors) {
      // A source with two edges into the block is listed twice, giving the phi two slots. Phi
      // sizing, reading and sealing all use this same list, so slot numbers agree as long as the
      // graph does not change.
      if (e < g_.edges.size()) out.push_back(g_.edges[e].from);
    }
    return out;
  }

  SsaValue new_phi(BlockId b, VarId v) {
    const SsaValue value{v, take_version(v)};
    Phi phi;
    phi.var = v;
    phi.version = value.version;
    phi.operands.resize(block_predecessors(b).size());
    BlockSsa& st = state(b);
    st.phis.push_back(std::move(phi));
    ssa_.def_sites.insert_or_assign(value, DefSite{DefSite::Kind::Phi, b, st.phis.size() - 1});
    return value;
  }

  void set_operand(BlockId b, std::size_t phi, std::size_t slot, SsaValue value) {
    state(b).phis[phi].operands[slot] = value;
    // Records that this phi names the value. Operands must be stored through here, or replace
    // would not find the phi when the value is dropped.
    users_[value].emplace_back(b, phi);
  }

  // The value of `v` that a read at the current point of block `b0` sees.
  // One frame per block the read passes through.
  SsaValue read_variable(BlockId b0, VarId v) {
    struct Frame {
      explicit Frame(BlockId b) : block(b) {}
      BlockId block;
      enum class Stage : std::uint8_t { Start, Single, Several } stage = Stage::Start;
      SsaValue phi{};
      std::size_t phi_index = 0;
      std::vector<BlockId> preds;
      std::size_t next = 0;  // the next predecessor to read
    };
    std::vector<Frame> stack;
    stack.emplace_back(b0);
    SsaValue result{};
    while (!stack.empty()) {
      // This reference dies when a frame is pushed, so each branch that pushes saves what it needs
      // first and then continues the loop.
      Frame& f = stack.back();
      const BlockId b = f.block;
      switch (f.stage) {
        case Frame::Stage::Start: {
          BlockSsa& st = state(b);
          if (auto it = st.current_defs.find(v); it != st.current_defs.end()) {
            result = it->second;
            stack.pop_back();
            continue;
          }
          if (!st.sealed) {
            // The predecessors of an unsealed block may not have been processed yet, so the phi is
            // made with empty slots and noted for seal_block to fill in.
            result = new_phi(b, v);
            BlockSsa& after = state(b);
            after.incomplete_phis.insert_or_assign(v, after.phis.size() - 1);
            after.current_defs.insert_or_assign(v, result);
            stack.pop_back();
            continue;
          }
          std::vector<BlockId> preds = block_predecessors(b);
          // One predecessor means nothing to merge: its value is taken over unchanged and stored
          // here on the way back, so later reads stop at this block.
          if (preds.size() == 1) {
            f.stage = Frame::Stage::Single;
            const BlockId p = preds[0];
            stack.emplace_back(p);
            continue;
          }
          f.phi = new_phi(b, v);
          f.phi_index = state(b).phis.size() - 1;
          // The phi becomes the current definition before its operands are read. A read that comes
          // back round a loop then finds the phi and stops instead of circling.
          state(b).current_defs.insert_or_assign(v, f.phi);
          f.preds = std::move(preds);
          f.stage = Frame::Stage::Several;
          break;
        }
        case Frame::Stage::Single:
          state(b).current_defs.insert_or_assign(v, result);
          stack.pop_back();
          continue;
        case Frame::Stage::Several:
          // The frame above has just finished, and next was advanced when it was pushed, so the
          // result belongs in slot next - 1.
          set_operand(b, f.phi_index, f.next - 1, result);
          break;
      }
      // Several: read the next predecessor, or finish the phi.
      if (f.next < f.preds.size()) {
        const BlockId p = f.preds[f.next++];
        stack.emplace_back(p);
        continue;
      }
      // Take a name stored once before a two-way branch, as version 0. At the join the phi is
      // version 1 with operands 0 and 0, so it is dropped and the read yields 0. If each arm
      // stores the name instead, as versions 0 and 1, phi 2 differs in its operands and stays. A
      // block without predecessors comes here directly and keeps its empty phi.
      result = try_remove_trivial_phi(b, f.phi);
      state(b).current_defs.insert_or_assign(v, result);
      stack.pop_back();
    }
    return result;
  }

  void seal_block(BlockId b) {
    std::vector<std::pair<VarId, std::size_t>> pending(state(b).incomplete_phis.begin(),
                                                       state(b).incomplete_phis.end());
    if (!pending.empty()) {
      const std::vector<BlockId> preds = block_predecessors(b);
      for (const auto& [v, phi] : pending) {
        for (std::size_t j = 0; j < preds.size(); ++j) {
          if (j >= state(b).phis[phi].operands.size()) break;
          const SsaValue value = read_variable(preds[j], v);
          set_operand(b, phi, j, value);
        }
      }
    }
    // Set only after the slots are filled. The pending phis are tested for triviality in a second
    // pass, when all of them have their operands.
    state(b).sealed = true;
    for (const auto& [v, phi] : pending) {
      const BlockSsa& st = state(b);
      // What is tested is the block's current definition, which may have become a statement's
      // value since the phi was made; trivial_operand then returns nothing and the call has no
      // effect.
      if (auto it = st.current_defs.find(v); it != st.current_defs.end()) try_remove_trivial_phi(b, it->second);
    }
    state(b).incomplete_phis.clear();
  }

  // Replaces the phi `p` of block `b` by its one other operand, if it has
  // exactly one, and then every phi that becomes trivial by that. Returns
  // what `p` stands for now.
  SsaValue try_remove_trivial_phi(BlockId b, SsaValue p) {
    std::optional<SsaValue> s = trivial_operand(b, p);
    if (!s) return p;
    std::vector<std::pair<std::pair<BlockId, std::size_t>, SsaValue>> work;  // (phi place, value) to retry
    replace(b, p, *s, work);
    while (!work.empty()) {
      // Copied out, not referenced, because the entry is popped and replace pushes onto the same
      // list.
      const auto [place, q] = work.back();
      work.pop_back();
      if (auto t = trivial_operand(place.first, q)) replace(place.first, q, *t, work);
    }
    return *s;
  }

  // The single operand other than `p` itself of p's phi in `b`, when the
  // phi has one and no other.
  std::optional<SsaValue> trivial_operand(BlockId b, SsaValue p) {
    const auto site = ssa_.def_sites.find(p);
    if (site == ssa_.def_sites.end() || site->second.kind != DefSite::Kind::Phi || site->second.block != b) {
      return std::nullopt;
    }
    const Phi& phi = state(b).phis[site->second.index];
    std::optional<SsaValue> same;
    for (const auto& operand : phi.operands) {
      // Self references do not count. A loop that never stores x, entered with version 0, gives
      // its header phi 1 the operands 0 and 1; the only other value is 0, so the phi stands for 0.
      // A phi with no operands yields nothing and remains the value on entry.
      if (!operand || *operand == p) continue;
      if (same && *same != *operand) return std::nullopt;
      same = *operand;
    }
    return same;
  }

  void replace(BlockId b, SsaValue p, SsaValue s,
               std::vector<std::pair<std::pair<BlockId, std::size_t>, SsaValue>>& work) {
    BlockSsa& st = state(b);
    // Only the phi's own block is updated. Other blocks that took the value over keep naming p,
    // and resolve_value reaches s through this entry.
    if (auto it = st.current_defs.find(p.var); it != st.current_defs.end() && it->second == p) it->second = s;
    const auto found = users_.find(p);
    if (found == users_.end()) return;
    // The list is moved out and its entry erased before users_[s] is touched, as that insertion
    // may rehash the map and invalidate the iterator.
    std::vector<std::pair<BlockId, std::size_t>> users = std::move(found->second);
    users_.erase(found);
    const DefSite& p_site = ssa_.def_sites.at(p);
    const auto s_site = ssa_.def_sites.find(s);
    for (const auto& [ub, ui] : users) {
      Phi& phi = state(ub).phis[ui];
      bool replaced = false;
      for (auto& operand : phi.operands) {
        if (operand && *operand == p) {
          operand = s;
          replaced = true;
        }
      }
      // A phi naming p in two slots is listed twice; the first visit rewrites both slots and the
      // second finds nothing left to do.
      if (!replaced) continue;
      users_[s].emplace_back(ub, ui);
      const SsaValue q{phi.var, phi.version};
      const bool is_p = p_site.kind == DefSite::Kind::Phi && p_site.block == ub && p_site.index == ui;
      const bool is_s = s_site != ssa_.def_sites.end() && s_site->second.kind == DefSite::Kind::Phi &&
                        s_site->second.block == ub && s_site->second.index == ui;
      // A changed phi may now be trivial, so it is queued for another try. The phi being replaced
      // and the one taking its place are left out.
      if (!is_p && !is_s) work.emplace_back(std::pair{ub, ui}, q);
    }
  }

  const ControlFlowGraph& g_;
  SsaInfo ssa_;
  std::unordered_map<SsaValue, std::vector<std::pair<BlockId, std::size_t>>, SsaValueHash> users_;
};

void add_target_names(const ir::IR& target, std::unordered_set<std::string>& names) {
  walk_preorder(target, [&](const ir::IR& n) {
    if (const auto* ref = n.as<ir::Ref>()) names.insert(ref->name);
    else if (const auto* id = n.as<ir::Identifier>()) names.insert(id->name);
    else if (const auto* s = n.as<ir::String>()) names.insert(s->value);
    // Only tuples and lists are entered, so the target (a, [b, c]) gives a, b and c, while names
    // inside other kinds of target are not collected.
    return n.is<ir::Tuple>() || n.is<ir::List>();
  });
}

// A try's handlers: a List of entries (types, name or None, body).
void add_handler_names(const ir::IR& handlers, std::unordered_set<std::string>& names) {
  const auto* list = handlers.as<ir::List>();
  if (!list) return;
  for (const ir::IR& entry : list->items) {
    const ir::Nodes* parts = nullptr;
    if (const auto* t = entry.as<ir::Tuple>()) parts = &t->items;
    else if (const auto* l = entry.as<ir::List>()) parts = &l->items;
    if (!parts || parts->size() < 2) continue;
    // A handler without a name holds something other than a String here and adds nothing.
    if (const auto* name = (*parts)[1].as<ir::String>()) names.insert(name->value);
  }
}

void add_bindings_within(const ir::IR& node, std::unordered_set<std::string>& names) {
  walk_preorder(node, [&](const ir::IR& n) {
    if (const auto* op = n.as<ir::Op>()) {
      if (op->opcode == IROpCode::SetLocals) {
        for (std::string& name : assigned_names(n)) names.insert(std::move(name));
      } else if (op->opcode == IROpCode::OpFor && !op->args.empty()) {
        // The general walk picks up names held as Identifier but not those held as String or Ref,
        // so a loop target needs its own pass.
        add_target_names(op->args[0], names);
      } else if (op->opcode == IROpCode::OpTry && op->args.size() >= 2) {
        add_handler_names(op->args[1], names);
      }
    } else if (const auto* var = n.as<ir::PatternVar>()) {
      names.insert(var->name);
    } else if (const auto* id = n.as<ir::Identifier>()) {
      names.insert(id->name);
    }
    // Every node is descended into, nested function bodies included. The result can hold more
    // names than are really bound, since any Identifier counts.
    return true;
  });
}

}  // namespace ssa_impl

SsaInfo build_ssa(const ControlFlowGraph& g) { return ssa_impl::Builder(g).run(); }

std::optional<VarId> var_id(const SsaInfo& ssa, std::string_view name) {
  // The map is keyed by std::string, so the view is copied for the lookup.
  const auto it = ssa.var_ids.find(std::string(name));
  if (it == ssa.var_ids.end()) return std::nullopt;
  return it->second;
}

SsaValue resolve_value(const SsaInfo& ssa, SsaValue value) {
  for (int step = 0; step < 64; ++step) {
    const auto site = ssa.def_sites.find(value);
    if (site == ssa.def_sites.end() || site->second.kind == DefSite::Kind::Statement) return value;
    const auto st = ssa.block_states.find(site->second.block);
    if (st == ssa.block_states.end()) return value;
    const auto def = st->second.current_defs.find(value.var);
    // A phi that was kept is its block's own current definition, so the walk ends on it. One
    // replaced by a statement's value takes one step and returns at the next test.
    if (def == st->second.current_defs.end() || def->second == value) return value;
    value = def->second;
  }
  return value;
}

void add_unseen_bindings(const BasicBlock& block, std::unordered_set<std::string>& names) {
  using namespace ssa_impl;
  for (const ir::IR& s : block.statements) {
    const auto* op = s.as<ir::Op>();
    if (op && op->opcode == IROpCode::SetLocals) {
      // Starts at 1 because the names in argument 0 already have definitions in the table; only
      // bindings buried in the value and later arguments are unseen.
      for (std::size_t i = 1; i < op->args.size(); ++i) add_bindings_within(op->args[i], names);
    } else if (op && op->opcode == IROpCode::OpFor) {
      if (!op->args.empty()) add_target_names(op->args[0], names);
    } else if (!(op && op->opcode == IROpCode::OpWhile)) {
      add_bindings_within(s, names);
    }
  }
  // Applies to loop headers as well, so bindings inside a condition count even where the loop
  // statement itself was passed over.
  if (block.condition) add_bindings_within(*block.condition, names);
}

std::vector<std::string> assigned_names(const ir::IR& statement) {
  std::vector<std::string> out;
  const auto* op = statement.as<ir::Op>();
  if (!op || op->args.empty()) return out;
  auto name_of = [](const ir::IR& n) -> const std::string* {
    if (const auto* s = n.as<ir::String>()) return &s->value;
    if (const auto* id = n.as<ir::Identifier>()) return &id->name;
    if (const auto* ref = n.as<ir::Ref>()) return &ref->name;
    return nullptr;
  };
  const ir::IR& target = op->args[0];
  // Only one level of a Tuple is looked at: (a, (b, c)) yields just a, and a List target yields
  // nothing. Order and duplicates are kept.
  if (const auto* tuple = target.as<ir::Tuple>()) {
    for (const ir::IR& item : tuple->items) {
      if (const std::string* name = name_of(item)) out.push_back(*name);
    }
  } else if (const std::string* name = name_of(target)) {
    out.push_back(*name);
  }
  return out;
}

}  // namespace brisel::cfg
