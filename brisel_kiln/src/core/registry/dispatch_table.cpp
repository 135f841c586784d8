/*
 * Pairs opcode names with their handlers in fixed tables and turns those tables into a lookup by
 * run-time opcode number. DispatchMap::build reads the numbers, picks array or hashed storage, and
 * then fills the slots from the handler rows, the direct rows and the CALL opcode in turn. It must
 * run before the map can find anything. Row order carries meaning, because names that share a
 * number compete for one slot.
 */
#include "brisel_kiln/src/core/registry/dispatch_table.h"

#include <algorithm>

#include "brisel_kiln/src/core/registry/handlers.h"

namespace brisel::kiln::core::registry {
namespace dispatch_table_detail {

using N = OpName;

// Dispatch order. The rows that need an operand answer "not handled"
// without one; a null handler is not built yet (the opcode then takes the
// fallback road through `internals`).
constexpr HandlerRow kRows[] = {
    {N::NEG, 1, neg_impl},
    {N::POS, 1, pos_impl},
    {N::BNOT, 1, invert_impl},
    {N::CHECK_RETURN, 2, check_return_impl},
    {N::ADD, 0, add_impl},
    {N::ADD_INT, 0, add_impl},
    {N::ADD_FLOAT, 0, add_impl},
    {N::SUB, 0, sub_impl},
    {N::SUB_INT, 0, sub_impl},
    {N::SUB_FLOAT, 0, sub_impl},
    {N::MUL, 0, mul_impl},
    {N::MUL_INT, 0, mul_impl},
    {N::MUL_FLOAT, 0, mul_impl},
    {N::TRUEDIV, 0, truediv_impl},
    {N::DIV_FLOAT, 0, truediv_impl},
    {N::FLOORDIV, 0, floordiv_impl},
    {N::MOD, 0, mod_impl},
    {N::POW, 0, pow_impl},
    {N::NOT, 1, bool_not_impl},
    {N::OR, 0, bool_or_impl},
    {N::AND, 0, bool_and_impl},
    {N::NULL_COALESCE, 0, null_coalesce_impl},
    {N::LT, 0, lt_impl},
    {N::LE, 0, le_impl},
    {N::GT, 0, gt_impl},
    {N::GE, 0, ge_impl},
    {N::EQ, 0, eq_impl},
    {N::NE, 0, ne_impl},
    {N::IN, 0, in_impl},
    {N::NOT_IN, 0, not_in_impl},
    {N::IS, 0, is_impl},
    {N::IS_NOT, 0, is_not_impl},
    {N::BOR, 0, bit_or_impl},
    {N::BXOR, 0, bit_xor_impl},
    {N::BAND, 0, bit_and_impl},
    {N::LSHIFT, 0, lshift_impl},
    {N::RSHIFT, 0, rshift_impl},
    {N::PUSH, 1, push_impl},
    {N::PUSH_PEEK, 1, push_peek_impl},
    {N::POP, 0, pop_impl},
    {N::LIST_LITERAL, 0, list_literal_impl},
    {N::TUPLE_LITERAL, 0, tuple_literal_impl},
    {N::SET_LITERAL, 0, set_literal_impl},
    {N::DICT_LITERAL, 0, dict_literal_impl},
    {N::FSTRING, 0, fstring_impl},
    {N::GETATTR, 0, getattr_impl},
    {N::GETITEM, 0, getitem_impl},
    {N::SETATTR, 0, setattr_impl},
    {N::SETITEM, 0, setitem_impl},
    {N::SLICE, 0, slice_impl},
    {N::SET_LOCALS, 0, set_locals_impl},
    {N::OP_FOR, 0, for_impl},
    {N::OP_WHILE, 0, while_impl},
    {N::OP_BLOCK, 0, block_impl},
    {N::OP_IF, 0, if_impl},
    {N::OP_RETURN, 0, return_impl},
    {N::OP_BREAK, 0, break_impl},
    {N::OP_CONTINUE, 0, continue_impl},
    {N::OP_TRY, 0, try_impl},
    {N::OP_RAISE, 0, raise_impl},
    {N::EXC_INFO, 0, exc_info_impl},
    {N::OP_MATCH, 0, match_impl},
    {N::ND_EMPTY_TOPOS, 0, nd_empty_topos_impl},
    {N::ND_RECURSION, 0, nd_recursion_impl},
    {N::ND_MAP, 0, nd_map_impl},
    {N::OP_STRUCT, 0, struct_impl},
    {N::TRAIT_DEF, 0, trait_def_impl},
    {N::ENUM_DEF, 0, enum_def_impl},
    {N::UNION_DEF, 0, union_def_impl},
    {N::TYPE_OF, 1, type_of_impl},
    {N::GLOBALS, 0, globals_impl},
    {N::LOCALS, 0, locals_impl},
};

// Two-operand nodes without keywords, evaluated without operand lists.
constexpr DirectRow kDirect[] = {
    {N::CHECK_RETURN, nullptr},
    {N::ADD, direct_add},
    {N::SUB, direct_sub},
    {N::MUL, direct_mul},
    {N::TRUEDIV, direct_truediv},
    {N::LT, direct_lt},
    {N::GT, direct_gt},
    {N::LE, direct_le},
    {N::GE, direct_ge},
    {N::EQ, direct_eq},
    {N::NE, direct_ne},
};

// Kept out of the rows because a CALL handler also receives the Op and so has a different
// signature.
constexpr CallFn kCall = call_impl;

// Numbers spread wider than this use the hashed map.
constexpr std::int64_t kDenseSpan = 4096;

}  // namespace dispatch_table_detail

std::span<const HandlerRow> handler_rows() { return dispatch_table_detail::kRows; }
std::span<const DirectRow> direct_rows() { return dispatch_table_detail::kDirect; }
CallFn call_handler() { return dispatch_table_detail::kCall; }

// Searches by name and not by number, so it needs no built map; ADD and ADD_INT both give
// add_impl.
Handler handler_of(OpName op) {
  for (const HandlerRow& row : dispatch_table_detail::kRows) {
    if (row.op == op) return row.handler;
  }
  return nullptr;
}

// Dense storage subtracts the base: with base 100, number 103 is slot 3. There is no range check,
// so ident must be one of the numbers build() measured. Hashed storage creates a missing slot.
Slot& DispatchMap::at(std::int32_t ident) {
  if (dense_) return slots_[static_cast<std::size_t>(static_cast<std::int64_t>(ident) - base_)];
  return sparse_[ident];
}

void DispatchMap::build(const RegistryOpCodes& opcodes) {
  // The number list must not be empty, since both iterators are dereferenced.
  auto [lo, hi] = std::minmax_element(opcodes.number.begin(), opcodes.number.end());
  // Widened to 64 bits so that the difference cannot overflow. Numbers 1 to 4096 differ by 4095
  // and use the array; 1 to 4097 use the hashed map.
  dense_ = static_cast<std::int64_t>(*hi) - *lo < dispatch_table_detail::kDenseSpan;
  if (dense_) {
    base_ = *lo;
    // Both ends are included: 10 to 12 needs three slots.
    slots_.assign(static_cast<std::size_t>(static_cast<std::int64_t>(*hi) - *lo + 1), Slot{});
  }
  // The earliest row of a number wins, also when it is not built yet.
  std::vector<std::int32_t> claimed;
  auto claim = [&claimed](std::int32_t n) {
    if (std::find(claimed.begin(), claimed.end(), n) != claimed.end()) return false;
    claimed.push_back(n);
    return true;
  };
  for (const HandlerRow& row : dispatch_table_detail::kRows) {
    std::int32_t n = opcodes[row.op];
    if (!claim(n)) continue;
    Slot& s = at(n);
    s.handler = row.handler;
    s.min_args = row.min_args;
  }
  // Direct rows compete among themselves. Without the reset, ADD's direct function would be
  // refused because its handler row has already claimed the number.
  claimed.clear();
  for (const DirectRow& row : dispatch_table_detail::kDirect) {
    std::int32_t n = opcodes[row.op];
    // A row with a null function still claims its number, so a later row that shares it cannot
    // fill the slot.
    if (claim(n)) at(n).direct = row.fn;
  }
  // Set without a claim, so the flag is added to whatever else the slot holds.
  at(opcodes[OpName::CALL]).call = true;
}

}  // namespace brisel::kiln::core::registry
