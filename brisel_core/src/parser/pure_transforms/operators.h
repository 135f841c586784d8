// Operator expressions: logical, bitwise, null-coalescing, shifts,
// arithmetic, exponentiation, prefix operators and comparisons (a chained
// comparison becomes a conjunction of pairwise comparisons).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

struct OperatorEntry {
  std::string_view token;
  ir::IROpCode opcode;
};

inline constexpr OperatorEntry ADDITIVE_OPERATORS[] = {
    {"+", ir::IROpCode::Add},
    {"-", ir::IROpCode::Sub},
};
inline constexpr OperatorEntry MULTIPLICATIVE_OPERATORS[] = {
    {"*", ir::IROpCode::Mul},
    {"/", ir::IROpCode::TrueDiv},
    {"//", ir::IROpCode::FloorDiv},
    {"%", ir::IROpCode::Mod},
};

IrResult transform_binary_op(TSNode node, std::string_view source, ir::IROpCode opcode);
IrResult transform_table_op(TSNode node, std::string_view source, const OperatorEntry* table,
                            std::size_t count);
IrResult transform_shift(TSNode node, std::string_view source);
IrResult transform_exponent(TSNode node, std::string_view source);
IrResult transform_unary(TSNode node, std::string_view source);
IrResult transform_bool_not(TSNode node, std::string_view source);
IrResult transform_comparison(TSNode node, std::string_view source);
// The comparison (or conjunction of a chain's comparisons) over operator
// texts such as "<" or "not in" and one more operand than operators.
IrResult build_comparison(std::vector<std::string> op_texts, ir::Nodes operands, std::uint64_t start,
                          std::uint64_t end);

}  // namespace brisel::parser
