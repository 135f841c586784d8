/*
 * Finds assignments that recompute a known value and makes them read the earlier result, in two
 * separate steps. Numbering walks the blocks in dominator-tree preorder, reduces each pure
 * expression to an opcode plus operand numbers, and records a replacement when a dominating
 * assignment already holds the same number. apply_value_numbering then edits the graph at the
 * positions stored in SsaInfo, so the graph must not have changed since that SsaInfo was built.
 * The copies it inserts shift later statements, after which those positions no longer hold.
 */
#include "brisel_core/src/cfg/ssa_gvn.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "brisel_core/src/cfg/ir_walks.h"
#include "brisel_core/src/cfg/ssa_dse.h"

namespace brisel::cfg {

using ir::IROpCode;

namespace gvn_impl {

struct OperandHash {
  std::size_t operator()(const ExprOperand& o) const noexcept {
    // The variant index is mixed in so that equal payloads of different kinds, such as the integer
    // 1 and the boolean true, hash apart; variant equality already keeps them distinct.
    const std::size_t tag = o.index() * 0x9E3779B97F4A7C15ull;
    return std::visit(
        [&](const auto& v) -> std::size_t {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SsaValue>) return tag ^ SsaValueHash()(v);
          else if constexpr (std::is_same_v<T, std::string>) return tag ^ std::hash<std::string>()(v);
          else if constexpr (std::is_same_v<T, FloatBits>) return tag ^ std::hash<std::uint64_t>()(v.bits);
          else if constexpr (std::is_same_v<T, NoneOperand>) return tag;
          else return tag ^ std::hash<std::int64_t>()(static_cast<std::int64_t>(v));
        },
        o);
  }
};

// Operands compare by position and nothing reorders them, so a + b and b + a get different
// numbers.
struct NumberedExpr {
  IROpCode opcode;
  std::vector<ValueNumber> operands;
  friend bool operator==(const NumberedExpr&, const NumberedExpr&) = default;
};

struct NumberedExprHash {
  std::size_t operator()(const NumberedExpr& e) const noexcept {
    std::size_t h = static_cast<std::size_t>(e.opcode);
    for (ValueNumber n : e.operands) h = h * 0x100000001B3ull ^ n;
    return h;
  }
};

// Values and constants draw from the one counter, so a constant's number never equals a value's.
// Constants get no entry in `representatives`; only numbers held by an SSA value may be looked up
// there.
struct GvnState {
  std::unordered_map<SsaValue, ValueNumber, SsaValueHash> value_numbers;
  std::unordered_map<ExprOperand, ValueNumber, OperandHash> constant_numbers;
  std::unordered_map<NumberedExpr, ValueNumber, NumberedExprHash> expressions;
  std::unordered_map<ValueNumber, SsaValue> representatives;
  ValueNumber counter = 0;
  std::unordered_set<SsaValue, SsaValueHash> safe_values;
};

ValueNumber new_value_number(GvnState& st, SsaValue v) {
  const ValueNumber n = st.counter++;
  st.value_numbers.insert_or_assign(v, n);
  st.representatives.emplace(n, v);
  return n;
}

bool is_false(const ir::IR& n) {
  const auto* b = n.as<ir::Bool>();
  return b && !b->value;
}

class Numbering {
 public:
  Numbering(const ControlFlowGraph& g, const SsaInfo& ssa) : g_(g), ssa_(ssa), pure_(pure_opcodes()) {}

  GvnResult run() {
    GvnResult result;
    // Each phi gets a number of its own up front, so two phis never count as equal, and a phi fed
    // by a loop's back edge has its number before any statement reads it.
    for (const auto& [value, site] : ssa_.def_sites) {
      if (site.kind == DefSite::Kind::Phi) new_value_number(st_, value);
    }
    if (!g_.entry) return result;

    // The value each statement defines (of a statement with several
    // targets, the one of the lowest variable id).
    std::unordered_map<StatementPos, SsaValue, StatementPosHash> defined;
    for (const auto& [value, site] : ssa_.def_sites) {
      if (site.kind != DefSite::Kind::Statement) continue;
      auto [it, added] = defined.emplace(StatementPos{site.block, site.index}, value);
      // Picking the smallest (var, version) makes the choice independent of the order in which
      // def_sites is iterated. The statement's other targets get a number only once an expression
      // reads them.
      if (!added && std::pair(value.var, value.version) < std::pair(it->second.var, it->second.version)) {
        it->second = value;
      }
    }
    std::unordered_set<VarId> unsafe_vars;
    {
      std::unordered_set<std::string> names;
      for (const auto& [id, block] : g_.blocks) add_unseen_bindings(block, names);
      for (const std::string& name : names) {
        if (auto v = var_id(ssa_, name)) unsafe_vars.insert(*v);
      }
    }
    const std::unordered_set<BlockId> match_blocks = match_region(g_);

    std::vector<BlockId> order;
    for (std::vector<BlockId> stack{*g_.entry}; !stack.empty();) {
      const BlockId b = stack.back();
      stack.pop_back();
      order.push_back(b);
      const BasicBlock* block = get_block(g_, b);
      if (!block) continue;
      std::vector<BlockId> children(block->dominator_children.begin(), block->dominator_children.end());
      // Descending order puts the smallest id on top of the stack: children 3 and 5 are pushed as
      // 5, 3, and 3 is popped first. A block is thus visited after its dominators, whose
      // representatives and safe_values entries it relies on.
      std::sort(children.begin(), children.end(), std::greater<>());
      stack.insert(stack.end(), children.begin(), children.end());
    }

    static const std::vector<SsaValue> kNoUses;
    for (BlockId b : order) {
      const BasicBlock* block = get_block(g_, b);
      if (!block) continue;
      for (std::size_t k = 0; k < block->statements.size(); ++k) {
        const auto def = defined.find(StatementPos{b, k});
        if (def == defined.end()) continue;
        const SsaValue v = def->second;
        const ir::IR& s = block->statements[k];
        const auto* op = s.as<ir::Op>();
        std::optional<ExprKey> key;
        bool candidate = false;
        if (op && op->opcode == IROpCode::SetLocals && op->args.size() >= 2) {
          const auto* value = op->args[1].as<ir::Op>();
          if (value && pure_.contains(value->opcode)) {
            candidate = true;
            const auto uses = ssa_.statement_uses.find(StatementPos{b, k});
            key = expression_key(s, uses == ssa_.statement_uses.end() ? kNoUses : uses->second);
          }
        }
        const bool single = op && op->args.size() >= 3 && is_false(op->args[2]);
        // Membership spreads forward: a = 2 enters safe_values, then b = a + 1 does because its
        // operand is in. Phis never enter, and neither does a plain copy b = a, whose value is no
        // operation and so has no key.
        if (single && !unsafe_vars.contains(v.var)) {
          if (is_scalar_literal(op->args[1])) {
            st_.safe_values.insert(v);
          } else if (key && std::all_of(key->operands.begin(), key->operands.end(), [&](const ExprOperand& o) {
                       const auto* value = std::get_if<SsaValue>(&o);
                       return !value || st_.safe_values.contains(*value);
                     })) {
            st_.safe_values.insert(v);
          }
        }
        // Anything without a usable key gets a fresh number that no other assignment shares. This
        // includes literals: after a = 2 and b = 2, a + 1 and b + 1 still have different numbers.
        if (!(single && candidate && key)) {
          new_value_number(st_, v);
          continue;
        }
        const ValueNumber n = number_expression(v, *key);
        const SsaValue r = st_.representatives.at(n);
        // The representative is the first assignment that got the number and is never exchanged.
        // If it is outside safe_values or does not dominate this block, the assignment stays as it
        // is, even when a later equal one would qualify.
        if (r == v || !st_.safe_values.contains(v) || !st_.safe_values.contains(r)) continue;
        const auto r_site = ssa_.def_sites.find(r);
        if (r_site == ssa_.def_sites.end()) continue;
        const BlockId rb = r_site->second.block;
        if (match_blocks.contains(rb) || match_blocks.contains(b)) continue;
        // Within one block the representative comes earlier, because statements are numbered in
        // order.
        if (rb == b || block->dominators.contains(rb)) {
          result.replacements.insert_or_assign(v, r);
          ++result.count;
        }
      }
    }
    return result;
  }

 private:
  // Returns the number of an equal earlier expression or creates one. With no phis, a = 2 takes 0;
  // x = a + 1 gives the constant 1 number 1 and x number 2, stored under {Add, [0, 1]}; y = a + 1
  // then finds 2 and has x as its representative.
  ValueNumber number_expression(SsaValue v, const ExprKey& key) {
    NumberedExpr e{key.opcode, {}};
    e.operands.reserve(key.operands.size());
    for (const ExprOperand& o : key.operands) {
      if (const auto* value = std::get_if<SsaValue>(&o)) {
        // An operand may have no number yet, for instance one without a definition site; it gets
        // one here and represents itself.
        auto [it, added] = st_.value_numbers.try_emplace(*value, st_.counter);
        if (added) {
          ++st_.counter;
          st_.representatives.emplace(it->second, *value);
        }
        e.operands.push_back(it->second);
      } else {
        auto [it, added] = st_.constant_numbers.try_emplace(o, st_.counter);
        if (added) ++st_.counter;
        e.operands.push_back(it->second);
      }
    }
    if (const auto it = st_.expressions.find(e); it != st_.expressions.end()) {
      // Sharing the number lets equality carry on in the same pass: once y matches x, y * 2
      // matches x * 2.
      st_.value_numbers.insert_or_assign(v, it->second);
      return it->second;
    }
    const ValueNumber n = new_value_number(st_, v);
    st_.expressions.emplace(std::move(e), n);
    return n;
  }

  const ControlFlowGraph& g_;
  const SsaInfo& ssa_;
  const std::unordered_set<IROpCode> pure_;
  GvnState st_;
};

ir::IR generated_ref(const std::string& name) { return ir::IR(ir::Ref{name, -1, -1}); }

}  // namespace gvn_impl

// An opcode listed here both makes assignments candidates for replacement and lets their results
// enter safe_values, so an addition must suit both.
std::unordered_set<IROpCode> pure_opcodes() {
  return {IROpCode::Add, IROpCode::Sub,  IROpCode::Mul, IROpCode::Div,  IROpCode::TrueDiv,
          IROpCode::FloorDiv, IROpCode::Mod, IROpCode::Pow, IROpCode::Neg, IROpCode::Pos,
          IROpCode::Eq,  IROpCode::Ne,   IROpCode::Lt,  IROpCode::Le,   IROpCode::Gt,
          IROpCode::Ge,  IROpCode::And,  IROpCode::Or,  IROpCode::Not,  IROpCode::BAnd,
          IROpCode::BOr, IROpCode::BXor, IROpCode::BNot, IROpCode::LShift, IROpCode::RShift};
}

std::optional<ExprKey> expression_key(const ir::IR& statement, std::span<const SsaValue> uses) {
  const auto* op = statement.as<ir::Op>();
  if (!op || op->args.size() < 2) return std::nullopt;
  const auto* value = op->args[1].as<ir::Op>();
  if (!value || !value->kwargs.empty()) return std::nullopt;
  ExprKey key{value->opcode, {}};
  std::size_t next = 0;
  for (const ir::IR& a : value->args) {
    switch (a.kind()) {
      case ir::Kind::Int: key.operands.emplace_back(a.get<ir::Int>().value); break;
      case ir::Kind::Float:
        key.operands.emplace_back(FloatBits{std::bit_cast<std::uint64_t>(a.get<ir::Float>().value)});
        break;
      case ir::Kind::String: key.operands.emplace_back(a.get<ir::String>().value); break;
      case ir::Kind::Bool: key.operands.emplace_back(a.get<ir::Bool>().value); break;
      case ir::Kind::None: key.operands.emplace_back(NoneOperand{}); break;
      case ir::Kind::Ref:
        if (next >= uses.size()) return std::nullopt;
        // Pairing goes by position alone and the Ref's name is not checked, so `uses` must follow
        // the order of the operands.
        key.operands.emplace_back(uses[next++]);
        break;
      default:
        return std::nullopt;
    }
  }
  // A leftover use means the statement reads something the key does not show.
  if (next != uses.size()) return std::nullopt;
  return key;
}

GvnResult number_values(const ControlFlowGraph& g, const SsaInfo& ssa) { return gvn_impl::Numbering(g, ssa).run(); }

std::uint64_t apply_value_numbering(ControlFlowGraph& g, const SsaInfo& ssa, const GvnResult& result) {
  using gvn_impl::generated_ref;
  // Names read or assigned in the graph, which a new temporary must not reuse.
  std::unordered_set<std::string> in_use;
  for (const auto& [id, block] : g.blocks) {
    for (const ir::IR& s : block.statements) {
      for_each_ref(s, [&](const std::string& name) { in_use.insert(name); });
      if (is_op(s, IROpCode::SetLocals)) {
        for (std::string& name : assigned_names(s)) in_use.insert(std::move(name));
      }
    }
    if (block.condition) for_each_ref(*block.condition, [&](const std::string& name) { in_use.insert(name); });
  }

  constexpr std::size_t kLast = std::numeric_limits<std::size_t>::max();
  auto position = [&](SsaValue v) {
    const auto site = ssa.def_sites.find(v);
    if (site == ssa.def_sites.end() || site->second.kind == DefSite::Kind::Phi) {
      return std::pair<std::uint64_t, std::size_t>(kLast, kLast);
    }
    return std::pair<std::uint64_t, std::size_t>(site->second.block, site->second.index);
  };
  std::vector<std::pair<SsaValue, SsaValue>> pairs(result.replacements.begin(), result.replacements.end());
  // The replacements come from an unordered map; sorting by position makes the numbering of
  // temporaries repeatable.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });

  std::unordered_map<VarId, std::size_t> statement_defs;
  for (const auto& [value, site] : ssa.def_sites) {
    if (site.kind == DefSite::Kind::Statement) ++statement_defs[value.var];
  }

  struct Copy {
    std::string temporary;
    std::string source;
    BlockId block;
    std::size_t index;
  };
  std::uint64_t counter = 0;
  std::unordered_map<SsaValue, std::string, SsaValueHash> temporaries;
  std::vector<Copy> copies;
  std::uint64_t rewritten = 0;
  for (const auto& [v, r] : pairs) {
    const auto r_site = ssa.def_sites.find(r);
    // These checks all come before a temporary is created, so a skipped pair leaves no unread copy
    // behind. The returned total can therefore be lower than result.count.
    if (r_site == ssa.def_sites.end() || r_site->second.kind != DefSite::Kind::Statement ||
        r.var >= ssa.var_names.size()) {
      continue;
    }
    const std::string& source = ssa.var_names[r.var];
    const auto v_site = ssa.def_sites.find(v);
    if (v_site == ssa.def_sites.end() || v_site->second.kind != DefSite::Kind::Statement || g.blocks.empty()) {
      continue;
    }
    BasicBlock* vb = get_block(g, v_site->second.block);
    if (!vb || v_site->second.index >= vb->statements.size()) continue;
    auto* op = vb->statements[v_site->second.index].as<ir::Op>();
    if (!op || op->opcode != IROpCode::SetLocals || op->args.size() < 2) continue;

    std::string name;
    // With a single assigning statement the variable still holds the representative's value here.
    // This relies on number_values having ruled out variables that are bound in other ways.
    if (statement_defs[r.var] == 1) {
      name = source;
    } else if (auto it = temporaries.find(r); it != temporaries.end()) {
      name = it->second;
    } else {
      do {
        name = fmt::format("__gvn{}", counter++);
      } while (in_use.contains(name));
      // The copy must run before the variable is assigned again. For x = a + 1; x = 5; y = a + 1,
      // it goes between the first two statements and y reads the temporary. Later replacements by
      // the same representative share it.
      copies.push_back(Copy{name, source, r_site->second.block, r_site->second.index + 1});
      temporaries.emplace(r, name);
    }
    // Only the value is swapped, so statement indices stay valid for the remaining pairs;
    // insertions wait until the loop is done.
    op->args[1] = generated_ref(name);
    ++rewritten;
  }

  // Inserting from the highest index down keeps the pending positions valid: with copies due at 2
  // and 5 of one block, inserting at 2 first would push the other's place to 6.
  std::stable_sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return std::pair(a.block, a.index) > std::pair(b.block, b.index);
  });
  for (Copy& c : copies) {
    BasicBlock* block = get_block(g, c.block);
    if (!block) continue;
    const std::size_t at = std::min(c.index, block->statements.size());
    ir::IR copy(ir::Op(IROpCode::SetLocals, ir::nodes(ir::IR(ir::Tuple{ir::nodes(generated_ref(c.temporary))}),
                                                      generated_ref(c.source), ir::IR(ir::Bool{false}))));
    block->statements.insert(block->statements.begin() + static_cast<std::ptrdiff_t>(at), std::move(copy));
  }
  return rewritten;
}

}  // namespace brisel::cfg
