// Global value numbering over the SSA form: an assignment whose value is a
// pure operation that an earlier assignment already computed from the same
// operands is rewritten to read the earlier result.
//
// Only flat expressions take part: a pure operation without keyword
// arguments whose operands are scalar literals or reads of tracked
// variables, assigned to a single name. `number_values` walks the dominator
// tree from the entry (children in ascending id) and gives every SSA value a
// number; an assignment is redundant when an earlier one with the same
// number dominates it and its value is built only from literals through
// such assignments (`safe_values`). `apply_value_numbering` rewrites each
// redundant assignment to read the earlier variable, or, when that variable
// is assigned more than once, a fresh temporary "__gvn{n}" that a copy
// right after the earlier assignment fills.
//
// The SSA form sees only the assignments that stand directly in blocks. A
// variable the program binds any other way as well (an assignment nested in
// another statement, a loop variable, a pattern or handler binding, a
// parameter) may change where the SSA form sees no definition, so its
// values are never safe; and the cases of a match, which the rebuild keeps
// as the match statement, take no part.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "brisel_core/src/cfg/graph.h"
#include "brisel_core/src/cfg/ssa.h"
#include "brisel_core/src/ir/ir.h"

namespace brisel::cfg {

using ValueNumber = std::uint32_t;

struct FloatBits {
  std::uint64_t bits = 0;  // compared by bit pattern: 0.0 and -0.0 differ
  friend bool operator==(const FloatBits&, const FloatBits&) = default;
};
struct NoneOperand {
  friend bool operator==(const NoneOperand&, const NoneOperand&) = default;
};

// Value, Int, Bool, String, Float, None.
using ExprOperand = std::variant<SsaValue, std::int64_t, bool, std::string, FloatBits, NoneOperand>;

struct ExprKey {
  ir::IROpCode opcode = ir::IROpCode::Nop;
  std::vector<ExprOperand> operands;
};

struct GvnResult {
  std::unordered_map<SsaValue, SsaValue, SsaValueHash> replacements;  // redundant -> representative
  std::uint64_t count = 0;
};

// The 25 opcodes whose evaluation has no effect besides its value.
std::unordered_set<ir::IROpCode> pure_opcodes();

// The key of an assignment's value (argument 1): its opcode and operands,
// each Ref taking the next entry of `uses`; nothing unless every operand is
// a scalar literal or a Ref and every use was taken.
std::optional<ExprKey> expression_key(const ir::IR& statement, std::span<const SsaValue> uses);

GvnResult number_values(const ControlFlowGraph& g, const SsaInfo& ssa);

// Rewrites the redundant assignments; returns how many.
std::uint64_t apply_value_numbering(ControlFlowGraph& g, const SsaInfo& ssa, const GvnResult& result);

}  // namespace brisel::cfg
