// Collection literals: list, tuple, set and dict in their keyword and
// bracket forms. A literal with a spread item becomes a call of a hidden
// builtin over one TupleLiteral of item records.
#pragma once

#include <string_view>

#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

IrResult transform_sequence_literal(TSNode node, std::string_view source, ir::IROpCode plain,
                                    std::string_view spread_builtin);
IrResult transform_bracket_dict(TSNode node, std::string_view source);
IrResult transform_dict_literal(TSNode node, std::string_view source);

// The value of a `collection_spread` (*v) and of a `dict_spread` (**v).
IrResult transform_spread_value(TSNode node, std::string_view source);
IrResult transform_dict_spread_value(TSNode node, std::string_view source);

}  // namespace brisel::parser
