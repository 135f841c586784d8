// Names, assignments and their targets: single, chained, unpacking,
// attribute and item targets, and decorated assignments.
#pragma once

#include <cstdint>
#include <string_view>

#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

IrResult transform_identifier(TSNode node, std::string_view source);
IrResult transform_assignment(TSNode node, std::string_view source);
// An attribute or item target: the chain up to its last member.
IrResult transform_setattr(TSNode node, std::string_view source);
IrResult transform_unpack_items(TSNode node, std::string_view source);

// The assignment of `value` to the target IR `target`: SetLocals for names
// and unpacking tuples, SetAttr for GetAttr targets, SetItem for GetItem
// targets. Never fails.
ir::IR make_assignment(ir::IR target, ir::IR value, std::uint64_t start, std::uint64_t end);

}  // namespace brisel::parser
