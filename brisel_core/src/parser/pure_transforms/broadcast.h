// Broadcast members (target.[op]) and the ND forms ~~ (recursion),
// ~> (map) and ~[] (the empty topos).
#pragma once

#include <string_view>

#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

inline constexpr std::string_view kBroadcastParam = "__bcast_x__";

// A broadcast member of a chain over `target` (consumed).
IrResult transform_broadcast_member(ir::IR target, TSNode node, std::string_view source);
// A `broadcast` met outside a chain: the target-less form.
IrResult transform_broadcast(TSNode node, std::string_view source);
// The broadcast of the operation node `op` read as the form `form` (the
// kind of a broadcast_op's content): with a target the member form,
// without one the target-less form.
IrResult transform_broadcast_op(NodeKind form, ir::OptionalIR target, TSNode op, std::string_view source);
IrResult transform_nd_recursion(TSNode node, std::string_view source);
IrResult transform_nd_map(TSNode node, std::string_view source);

}  // namespace brisel::parser
