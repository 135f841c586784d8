// Match expressions and their patterns.
#pragma once

#include <string_view>

#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

// Each function converts the one node kind it is named for and is called from the dispatch in
// transform.cpp. They reach one another through transform_node, and return a failure when a child
// they require is absent.
IrResult transform_match_expr(TSNode node, std::string_view source);
IrResult transform_match_case(TSNode node, std::string_view source);
IrResult transform_pattern(TSNode node, std::string_view source);
IrResult transform_pattern_or(TSNode node, std::string_view source);
IrResult transform_pattern_var(TSNode node, std::string_view source);
IrResult transform_pattern_tuple(TSNode node, std::string_view source);
IrResult transform_pattern_enum(TSNode node, std::string_view source);
IrResult transform_pattern_struct(TSNode node, std::string_view source);
IrResult transform_pattern_literal(TSNode node, std::string_view source);
IrResult transform_pattern_star(TSNode node, std::string_view source);

}  // namespace brisel::parser
