/*
 * Moves assignments that give the same value in each iteration out of while loops, and holds the
 * expression tests this rests on. Loops are taken one after another: a loop is first checked as a
 * whole, then facts about it are gathered from the SSA form, then its statements are tested
 * against them, and after that the graph is edited. SSA data and dominators stay those from before
 * the first edit, so moved statements are blanked in place to keep recorded positions valid.
 * Dominators are recomputed once at the end.
 */
#include "brisel_core/src/cfg/loop_invariants.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel_core/src/cfg/analysis.h"
#include "brisel_core/src/cfg/ir_walks.h"
#include "brisel_core/src/cfg/ssa_gvn.h"

namespace brisel::cfg {

using ir::IROpCode;

namespace licm_impl {

bool is_function(const ir::Op& op) { return op.opcode == IROpCode::OpLambda || op.opcode == IROpCode::FnDef; }

bool is_loop_marker(const ir::IR& s) { return is_op(s, IROpCode::OpWhile) || is_op(s, IROpCode::OpFor); }

bool mentions(const ir::IR& node, const std::string& name) {
  bool found = false;
  for_each_ref(node, [&](const std::string& n) { found = found || n == name; });
  return found;
}

struct Candidate {
  BlockId block;
  std::size_t index;
  ir::IR statement;
};

// What one loop's blocks hold, gathered once for all its candidates.
struct LoopFacts {
  std::unordered_set<SsaValue, SsaValueHash> definitions;  // made in the loop, phis included
  // Counts assignments without phis: a variable assigned once in the loop and merged by a phi at
  // the header has two entries in definitions but a count of 1 here.
  std::unordered_map<VarId, std::size_t> statement_definitions;
  // Per variable, what its reads in the blocks without a loop statement
  // resolve to.
  std::unordered_map<VarId, std::unordered_set<SsaValue, SsaValueHash>> reads;
  std::unordered_set<std::string> condition_names;  // mentioned by a block's condition
  std::unordered_set<std::string> iterable_names;   // mentioned by a nested for's iterable
  std::unordered_set<std::string> unseen;           // bound where the SSA form sees no definition
};

class Motion {
 public:
  // Turns the map from value to site around, giving the values made in a block and those made by a
  // statement. Phis enter the first lookup but not the second, as no statement makes them.
  Motion(ControlFlowGraph& g, const SsaInfo& ssa) : g_(g), ssa_(ssa) {
    for (const auto& [value, site] : ssa_.def_sites) defined_in_[site.block].push_back(value);
    for (const auto& [value, site] : ssa_.def_sites) {
      if (site.kind == DefSite::Kind::Statement) statement_value_[StatementPos{site.block, site.index}].push_back(value);
    }
  }

  std::uint64_t run() {
    const std::vector<NaturalLoop> loops = find_natural_loops(g_);
    std::uint64_t moved = 0;
    // The loop bodies were listed before any edit. Once an inner loop has moved something, a block
    // of the outer body that leads to the new guard has a successor outside that body, and hoist
    // then refuses the outer loop unless that block is the outer header.
    for (const NaturalLoop& loop : loops) moved += hoist(loop);
    if (moved > 0) analyze_cfg(g_);
    return moved;
  }

 private:
  // Blocks of the body in ascending id, so the candidates' order does not
  // depend on hashing.
  static std::vector<BlockId> sorted(const std::unordered_set<BlockId>& body) {
    std::vector<BlockId> out(body.begin(), body.end());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::uint64_t hoist(const NaturalLoop& loop) {
    const BlockId h = loop.header;
    BasicBlock* header = get_block(g_, h);
    if (!header || !header->condition) return 0;
    // A for header is refused here: the guard has to repeat the loop's test ahead of the loop,
    // which needs a while condition.
    if (std::none_of(header->statements.begin(), header->statements.end(),
                     [](const ir::IR& s) { return is_op(s, IROpCode::OpWhile); })) {
      return 0;
    }
    // The guard evaluates the condition once more than the loop did before, so it has to be free
    // of effects. The header keeps its own copy.
    if (!is_hoistable_expr(*header->condition)) return 0;
    ir::IR condition = ir::ir_clone(*header->condition);
    const std::vector<BlockId> body = sorted(loop.body);

    // Blocks with an edge back to the header. The break records a block once even if two of its
    // edges go there.
    std::vector<BlockId> latches;
    for (BlockId b : body) {
      const BasicBlock* block = get_block(g_, b);
      if (!block) return 0;
      for (std::size_t e : block->successors) {
        if (e >= g_.edges.size()) return 0;
        if (g_.edges[e].to == h) {
          latches.push_back(b);
          break;
        }
      }
    }
    for (BlockId b : body) {
      const BasicBlock& block = *get_block(g_, b);
      // The header is excused because its exit edge has to leave the body. An edge out of another
      // block would let an iteration end early, before a statement that is about to be moved.
      if (b != h) {
        for (std::size_t e : block.successors) {
          if (e >= g_.edges.size() || !loop.body.contains(g_.edges[e].to)) return 0;
        }
        for (const ir::IR& s : block.statements) {
          // The arms of a match are nested statements, not blocks, so a jump inside one may have
          // no edge of its own and has to be looked for in the statement.
          if (is_op(s, IROpCode::OpMatch) && has_escaping_jump(s, true)) return 0;
        }
      }
      for (const ir::IR& s : block.statements) {
        if (!is_loop_marker(s) && contains_call(s)) return 0;
      }
      if (block.condition && contains_call(*block.condition)) return 0;
    }

    const LoopFacts facts = gather(body);
    std::vector<Candidate> candidates;
    for (BlockId b : body) {
      if (b == h) continue;
      // With no way out but the header, a block that dominates every latch runs in each iteration
      // that is entered. If the guard's condition holds, the first iteration would have run the
      // statement too, so moving it adds no evaluation.
      const bool dominates_latches = std::all_of(latches.begin(), latches.end(), [&](BlockId latch) {
        return get_block(g_, latch)->dominators.contains(b);
      });
      if (!dominates_latches) continue;
      const BasicBlock& block = *get_block(g_, b);
      for (std::size_t i = 0; i < block.statements.size(); ++i) {
        if (is_candidate(block.statements[i], b, i, facts)) {
          // Blocks come in ascending id and statements in block order, and the moved copies keep
          // that order.
          candidates.push_back(Candidate{b, i, ir::ir_clone(block.statements[i])});
        }
      }
    }
    // The graph is untouched up to this point, so a loop with nothing to move keeps its shape.
    if (candidates.empty()) return 0;

    // The one entry from outside the loop.
    std::vector<std::size_t> entries;
    for (std::size_t e : header->predecessors) {
      if (e < g_.edges.size() && !loop.body.contains(g_.edges[e].from)) entries.push_back(e);
    }
    if (entries.size() != 1) return 0;
    const BlockId p = g_.edges[entries[0]].from;
    const BasicBlock* from = get_block(g_, p);
    BlockId preheader = p;
    // A block that leads nowhere but into the loop serves as preheader itself. If it also branches
    // elsewhere, a new block is put on the entry edge, and that edge keeps its branch kind.
    if (!from || from->successors.size() != 1) {
      const auto split = split_edge(g_, entries[0], "preheader");
      if (!split) return 0;
      preheader = *split;
    }

    std::optional<std::size_t> into_header;
    for (std::size_t e : get_block(g_, preheader)->successors) {
      if (e < g_.edges.size() && g_.edges[e].to == h) {
        into_header = e;
        break;
      }
    }
    if (!into_header) return 0;
    // The first split gives preheader -> guard -> header. The second, on the guard's single
    // outgoing edge, gives guard -> hoist -> header and leaves guard_out as the edge from guard to
    // hoist, which is why that index is then marked as the true branch.
    const BlockId guard = *split_edge(g_, *into_header, "licm_guard");
    const std::size_t guard_out = get_block(g_, guard)->successors[0];
    const BlockId hoisted = *split_edge(g_, guard_out, "licm_hoist");
    g_.edges[guard_out].kind = EdgeKind::TrueBranch;
    // The false side gets an empty block, so both sides of the guard reach the header by a plain
    // fallthrough and the guard reads as an ordinary two-sided branch.
    const BlockId skip = new_block(g_, "licm_skip");
    add_edge(g_, guard, skip, EdgeKind::FalseBranch);
    add_edge(g_, skip, h, EdgeKind::Fallthrough);
    get_block(g_, guard)->condition = std::move(condition);

    BasicBlock& target = *get_block(g_, hoisted);
    for (Candidate& c : candidates) target.statements.push_back(std::move(c.statement));
    for (const Candidate& c : candidates) {
      // Erasing the statement would shift those behind it and break the recorded positions, both
      // for further candidates in this block and for loops still to come.
      if (auto* op = get_block(g_, c.block)->statements[c.index].as<ir::Op>()) op->opcode = IROpCode::Nop;
    }
    return candidates.size();
  }

  // Reads the SSA data first for what the loop defines, then the blocks themselves for what the
  // SSA form does not cover: conditions, iterables of nested loops, and names bound inside larger
  // statements.
  LoopFacts gather(const std::vector<BlockId>& body) const {
    LoopFacts f;
    for (BlockId b : body) {
      if (const auto it = defined_in_.find(b); it != defined_in_.end()) {
        for (const SsaValue& v : it->second) {
          f.definitions.insert(v);
          if (ssa_.def_sites.at(v).kind == DefSite::Kind::Statement) ++f.statement_definitions[v.var];
        }
      }
    }
    for (BlockId b : body) {
      const BasicBlock& block = *get_block(g_, b);
      bool marker = false;
      for (const ir::IR& s : block.statements) {
        if (!is_loop_marker(s)) continue;
        marker = true;
        const auto& op = s.get<ir::Op>();
        if (op.opcode == IROpCode::OpFor && op.args.size() >= 2) {
          for_each_ref(op.args[1], [&](const std::string& n) { f.iterable_names.insert(n); });
        }
      }
      // A block with a loop statement is left out of the reads; the condition and iterable names
      // stand in for it and are compared by name, which is stricter.
      if (!marker) {
        for (std::size_t i = 0; i < block.statements.size(); ++i) {
          const auto uses = ssa_.statement_uses.find(StatementPos{b, i});
          if (uses == ssa_.statement_uses.end()) continue;
          // Resolved first, so that two values standing for the same definition compare equal in
          // is_candidate.
          for (const SsaValue& u : uses->second) f.reads[u.var].insert(resolve_value(ssa_, u));
        }
      }
      if (block.condition) for_each_ref(*block.condition, [&](const std::string& n) { f.condition_names.insert(n); });
      for (const ir::IR& s : block.statements) {
        if (is_op(s, IROpCode::OpMatch)) collect_assignment_names(s, f.unseen);
      }
      add_unseen_bindings(block, f.unseen);
    }
    return f;
  }

  // Refuses on the first doubt: a lookup that finds nothing counts against the statement, so gaps
  // in the SSA data leave it in the loop.
  bool is_candidate(const ir::IR& s, BlockId b, std::size_t i, const LoopFacts& facts) const {
    const auto* op = s.as<ir::Op>();
    if (!op || op->opcode != IROpCode::SetLocals || op->args.size() < 2) return false;
    // The value has to be an operation. A plain copy such as x = y, or a literal, stays where it
    // is.
    if (!op->args[1].is<ir::Op>() || !is_hoistable_expr(op->args[1])) return false;
    const std::vector<std::string> names = assigned_names(s);
    if (names.size() != 1) return false;
    const std::string& name = names[0];
    const auto v = var_id(ssa_, name);
    if (!v) return false;
    // With a second assignment in the loop, the variable would keep the other value in later
    // iterations once this one has moved out.
    if (const auto it = facts.statement_definitions.find(*v); it == facts.statement_definitions.end() || it->second != 1) {
      return false;
    }
    if (ssa_.statement_uses.empty()) return false;
    const auto uses = ssa_.statement_uses.find(StatementPos{b, i});
    if (uses == ssa_.statement_uses.end() || uses->second.empty()) return false;
    for (const SsaValue& u : uses->second) {
      // An operand made in the loop, by a phi or a statement, may differ between iterations. This
      // holds even if its own assignment moves: after x = a + b, the statement y = x + 1 stays in
      // this pass.
      if (facts.definitions.contains(resolve_value(ssa_, u))) return false;
    }
    if (!facts.unseen.empty() &&
        (references_any_name(op->args[0], facts.unseen) || references_any_name(op->args[1], facts.unseen))) {
      return false;
    }
    const auto made = statement_value_.find(StatementPos{b, i});
    if (made == statement_value_.end()) return false;
    std::optional<SsaValue> d;
    // Picks the value this statement gives the variable; the reads below are compared with it.
    for (const SsaValue& value : made->second) {
      if (value.var == *v) d = value;
    }
    if (!d) return false;
    if (const auto reads = facts.reads.find(*v); reads != facts.reads.end()) {
      for (const SsaValue& r : reads->second) {
        // A read ahead of the assignment sees another value. In a loop of y = x followed by x = a
        // * b, the first y takes the x from before the loop; moving the assignment would change
        // it.
        if (r != *d) return false;
      }
    }
    if (facts.iterable_names.contains(name)) return false;
    // Conditions are not read by the SSA form, so none can be shown to
    // see this assignment.
    if (facts.condition_names.contains(name)) return false;
    return true;
  }

  ControlFlowGraph& g_;
  const SsaInfo& ssa_;
  std::unordered_map<BlockId, std::vector<SsaValue>> defined_in_;
  std::unordered_map<StatementPos, std::vector<SsaValue>, StatementPosHash> statement_value_;
};

}  // namespace licm_impl

std::uint64_t hoist_loop_invariants(ControlFlowGraph& g, const SsaInfo& ssa) { return licm_impl::Motion(g, ssa).run(); }

bool is_hoistable_expr(const ir::IR& node) {
  // Built on the first call and kept, since this test runs for many statements.
  static const std::unordered_set<IROpCode> pure = pure_opcodes();
  bool hoistable = true;
  walk_preorder(node, [&](const ir::IR& n) {
    if (!hoistable) return false;
    if (is_scalar_literal(n) || n.is<ir::Ref>()) return false;
    const auto* op = n.as<ir::Op>();
    // One impure part spoils the whole expression: a + f(b) is refused for its call although the
    // addition is pure. Bytes literals are refused here as well, being neither scalar literals nor
    // operations.
    if (!op || !pure.contains(op->opcode)) {
      hoistable = false;
      return false;
    }
    return true;
  });
  return hoistable;
}

bool contains_call(const ir::IR& node) {
  bool found = false;
  walk_preorder(node, [&](const ir::IR& n) {
    if (found) return false;
    if (n.is<ir::Call>() || n.is<ir::Broadcast>()) {
      found = true;
      return false;
    }
    const auto* op = n.as<ir::Op>();
    // Defining a function does not run its body, so calls inside it do not count.
    return !(op && licm_impl::is_function(*op));
  });
  return found;
}

bool has_escaping_jump(const ir::IR& node, bool outside_nested_loop) {
  std::vector<std::pair<const ir::IR*, bool>> stack{{&node, outside_nested_loop}};
  while (!stack.empty()) {
    // Copied out of the stack, because pop_back destroys the entry.
    const auto [n, outside] = stack.back();
    stack.pop_back();
    if (const auto* op = n->as<ir::Op>()) {
      if (op->opcode == IROpCode::OpReturn) return true;
      if ((op->opcode == IROpCode::OpBreak || op->opcode == IROpCode::OpContinue) && outside) return true;
      if (licm_impl::is_function(*op)) continue;
      // Below a nested loop, break and continue belong to that loop and stop counting, while a
      // return still counts. So a match arm holding a loop with a break gives false, and the same
      // arm with a return in that loop gives true.
      const bool inner = outside && op->opcode != IROpCode::OpWhile && op->opcode != IROpCode::OpFor;
      for (const ir::IR& a : op->args) stack.emplace_back(&a, inner);
      for (const auto& e : op->kwargs) stack.emplace_back(&e.value, inner);
    } else if (const auto* list = n->as<ir::List>()) {
      for (const ir::IR& item : list->items) stack.emplace_back(&item, outside);
    } else if (const auto* tuple = n->as<ir::Tuple>()) {
      for (const ir::IR& item : tuple->items) stack.emplace_back(&item, outside);
    }
  }
  return false;
}

namespace licm_impl {

// Operation arguments and keyword values, List and Tuple elements; with
// `into_functions` false, not into lambdas and function definitions.
template <class F>
void walk_statement_parts(const ir::IR& node, bool into_functions, F&& visit) {
  std::vector<const ir::IR*> stack{&node};
  while (!stack.empty()) {
    const ir::IR* n = stack.back();
    stack.pop_back();
    if (!visit(*n)) continue;
    if (const auto* op = n->as<ir::Op>()) {
      if (!into_functions && is_function(*op)) continue;
      // Pushed back to front, keyword values first, so they pop in source order: with arguments a,
      // b and keyword value k the stack takes k, b, a and the visits run a, b, k.
      for (auto it = op->kwargs.entries().rbegin(); it != op->kwargs.entries().rend(); ++it) stack.push_back(&it->value);
      for (auto it = op->args.rbegin(); it != op->args.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* list = n->as<ir::List>()) {
      for (auto it = list->items.rbegin(); it != list->items.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* tuple = n->as<ir::Tuple>()) {
      for (auto it = tuple->items.rbegin(); it != tuple->items.rend(); ++it) stack.push_back(&*it);
    }
  }
}

}  // namespace licm_impl

void collect_assignment_names(const ir::IR& node, std::unordered_set<std::string>& names) {
  licm_impl::walk_statement_parts(node, false, [&](const ir::IR& n) {
    if (is_op(n, IROpCode::SetLocals) && !n.get<ir::Op>().args.empty()) {
      walk_preorder(n.get<ir::Op>().args[0], [&](const ir::IR& t) {
        if (const auto* ref = t.as<ir::Ref>()) names.insert(ref->name);
        else if (const auto* id = t.as<ir::Identifier>()) names.insert(id->name);
        else if (const auto* s = t.as<ir::String>()) names.insert(s->value);
        // Only tuples and lists are opened, so (x, [y, z]) yields x, y and z, while a target that
        // is an operation adds no name.
        return t.is<ir::Tuple>() || t.is<ir::List>();
      });
    }
    return true;
  });
}

// Function bodies are searched too, unlike in collect_assignment_names: a lambda that reads a name
// depends on it.
bool references_any_name(const ir::IR& node, const std::unordered_set<std::string>& names) {
  bool found = false;
  licm_impl::walk_statement_parts(node, true, [&](const ir::IR& n) {
    if (found) return false;
    if (const auto* ref = n.as<ir::Ref>()) found = names.contains(ref->name);
    else if (const auto* id = n.as<ir::Identifier>()) found = names.contains(id->name);
    return !found;
  });
  return found;
}

}  // namespace brisel::cfg
