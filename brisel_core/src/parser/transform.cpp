/*
 * Turns a syntax tree into IR by recursion on the node kind. transform_node is the one entry
 * point, for outside callers and for the per-kind converters when they convert their children. The
 * first call of a conversion passes through transform_outermost, which checks the text, sets up
 * the copy budget and measures the finished IR; calls inside it go straight to dispatch. Both
 * depth limits, of the native stack and of the IR, end in the same kind of failure.
 */
#include "brisel_core/src/parser/transform.h"

#include <iterator>

#include "brisel_core/src/parser/pure_transforms/broadcast.h"
#include "brisel_core/src/parser/pure_transforms/calls.h"
#include "brisel_core/src/parser/pure_transforms/collections.h"
#include "brisel_core/src/parser/pure_transforms/control_flow.h"
#include "brisel_core/src/parser/pure_transforms/definitions.h"
#include "brisel_core/src/parser/pure_transforms/literals.h"
#include "brisel_core/src/parser/pure_transforms/operators.h"
#include "brisel_core/src/parser/pure_transforms/patterns.h"
#include "brisel_core/src/parser/pure_transforms/variables.h"
#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

namespace transform_impl {

using ir::IROpCode;

// The statements keep their source order in the Program, and the first one that fails makes the
// whole text fail.
IrResult transform_source_file(TSNode node, std::string_view source) {
  BRISEL_TRY(stmts, transform_each(named_children(node), source));
  return ir::IR(ir::Program{std::move(stmts)});
}

// Inlined into its one caller, transform_node: a node's conversion is one
// call deep, not two.
[[gnu::always_inline]] inline IrResult dispatch(TSNode node, std::string_view source) {
  switch (node_kind(node)) {
    case NodeKind::k_source_file: return transform_source_file(node, source);
    case NodeKind::k_statement: return transform_statement(node, source);
    // The none literal is represented by a default-constructed IR.
    case NodeKind::k_none: return ir::IR();
    case NodeKind::k_true:
    case NodeKind::k_false: return transform_bool_literal(node, source);
    case NodeKind::k_number:
    case NodeKind::k_integer: return transform_number(node, source);
    case NodeKind::k_string: return transform_string_literal(node, source);
    case NodeKind::k_bstring: return transform_bstring(node, source);
    case NodeKind::k_fstring: return transform_fstring(node, source);
    case NodeKind::k_identifier: return transform_identifier(node, source);

    // For these six kinds the node kind alone decides the opcode, so the operator's text is never
    // read. A node with a single named child converts to that child without an operation.
    case NodeKind::k_bool_or: return transform_binary_op(node, source, IROpCode::Or);
    case NodeKind::k_bool_and: return transform_binary_op(node, source, IROpCode::And);
    case NodeKind::k_bit_or: return transform_binary_op(node, source, IROpCode::BOr);
    case NodeKind::k_bit_xor: return transform_binary_op(node, source, IROpCode::BXor);
    case NodeKind::k_bit_and: return transform_binary_op(node, source, IROpCode::BAnd);
    case NodeKind::k_null_coalesce: return transform_binary_op(node, source, IROpCode::NullCoalesce);
    // One node kind covers several operators here, so the token is looked up in a table: a - b
    // finds "-" and gives Sub. A token that is not in the table makes the conversion fail.
    case NodeKind::k_additive:
      return transform_table_op(node, source, ADDITIVE_OPERATORS, std::size(ADDITIVE_OPERATORS));
    case NodeKind::k_multiplicative:
      return transform_table_op(node, source, MULTIPLICATIVE_OPERATORS, std::size(MULTIPLICATIVE_OPERATORS));
    // A chain is split into pairs: a < b < c becomes And(a < b, b < c), with b copied for the
    // first pair.
    case NodeKind::k_comparison: return transform_comparison(node, source);
    case NodeKind::k_shift: return transform_shift(node, source);
    case NodeKind::k_exponent: return transform_exponent(node, source);
    case NodeKind::k_unary: return transform_unary(node, source);
    case NodeKind::k_bool_not: return transform_bool_not(node, source);

    // Lists, tuples and sets share one converter and differ only in the opcode and the name passed
    // to it.
    case NodeKind::k_list_literal:
    case NodeKind::k_bracket_list:
      return transform_sequence_literal(node, source, IROpCode::ListLiteral, "__brisel_spread_list");
    case NodeKind::k_tuple_literal:
      return transform_sequence_literal(node, source, IROpCode::TupleLiteral, "__brisel_spread_tuple");
    case NodeKind::k_set_literal:
      return transform_sequence_literal(node, source, IROpCode::SetLiteral, "__brisel_spread_set");
    case NodeKind::k_dict_literal: return transform_dict_literal(node, source);
    case NodeKind::k_bracket_dict: return transform_bracket_dict(node, source);

    case NodeKind::k_call: return transform_call(node, source);
    case NodeKind::k_chained: return transform_chained(node, source);
    case NodeKind::k_index: return transform_index(node, source);
    case NodeKind::k_fullslice: return transform_fullslice(node, source);
    case NodeKind::k_slice_range: return transform_slice_range(node, source);

    case NodeKind::k_assignment: return transform_assignment(node, source);
    case NodeKind::k_unpack_items: return transform_unpack_items(node, source);
    case NodeKind::k_setattr: return transform_setattr(node, source);

    case NodeKind::k_block: return transform_block(node, source);
    case NodeKind::k_if_expr: return transform_if_expr(node, source);
    case NodeKind::k_elif_clause: return transform_elif_clause(node, source);
    case NodeKind::k_else_clause: return transform_else_clause(node, source);
    case NodeKind::k_while_stmt: return transform_while_stmt(node, source);
    case NodeKind::k_for_stmt: return transform_for_stmt(node, source);
    case NodeKind::k_break_stmt: return transform_break_stmt(node, source);
    case NodeKind::k_continue_stmt: return transform_continue_stmt(node, source);
    case NodeKind::k_return_stmt: return transform_return_stmt(node, source);
    case NodeKind::k_raise_stmt: return transform_raise_stmt(node, source);
    case NodeKind::k_try_stmt: return transform_try_stmt(node, source);
    case NodeKind::k_with_stmt: return transform_with_stmt(node, source);

    case NodeKind::k_match_expr: return transform_match_expr(node, source);
    // Cases and patterns are dispatched like any other node because transform_match_expr and the
    // pattern converters hand their children to transform_node.
    case NodeKind::k_match_case: return transform_match_case(node, source);
    case NodeKind::k_pattern: return transform_pattern(node, source);
    case NodeKind::k_pattern_or: return transform_pattern_or(node, source);
    case NodeKind::k_pattern_var: return transform_pattern_var(node, source);
    case NodeKind::k_pattern_enum: return transform_pattern_enum(node, source);
    case NodeKind::k_pattern_struct: return transform_pattern_struct(node, source);
    case NodeKind::k_pattern_tuple: return transform_pattern_tuple(node, source);
    case NodeKind::k_pattern_literal: return transform_pattern_literal(node, source);
    // A wildcard carries no data, so its IR is built without looking at the node.
    case NodeKind::k_pattern_wildcard: return ir::IR(ir::PatternWildcard{});
    case NodeKind::k_pattern_star: return transform_pattern_star(node, source);

    case NodeKind::k_lambda_expr: return transform_lambda_expr(node, source);
    case NodeKind::k_variadic_param: return transform_variadic_param(node, source);
    case NodeKind::k_struct_stmt: return transform_struct_stmt(node, source);
    case NodeKind::k_trait_stmt: return transform_trait_stmt(node, source);
    case NodeKind::k_enum_stmt: return transform_enum_stmt(node, source);
    case NodeKind::k_union_stmt: return transform_union_stmt(node, source);

    case NodeKind::k_broadcast: return transform_broadcast(node, source);
    case NodeKind::k_nd_recursion: return transform_nd_recursion(node, source);
    case NodeKind::k_nd_map: return transform_nd_map(node, source);
    case NodeKind::k_nd_empty_topos: return make_op(IROpCode::NdEmptyTopos, {});
    case NodeKind::k_pragma_stmt: return transform_pragma_stmt(node, source);
    case NodeKind::k_pragma_qualified: return transform_pragma_qualified(node, source);

    // Kinds without a case end up here. Because of this default, the compiler does not warn when a
    // kind is added to NodeKind and left out of the switch.
    default: return transform_fallback(node, source);
  }
}

// The conversion's first node: the text is checked against it and the copy
// budget set, then it is converted as any node inside the conversion.
[[gnu::noinline]] IrResult transform_outermost(const TSNode& node, std::string_view source) {
  // Every node lies inside the text its tree was parsed from; a shorter
  // text means the caller paired a tree with the wrong source.
  if (ts_node_end_byte(node) > source.size()) {
    // The end byte is exclusive, so a node may end exactly at source.size(): with 8 bytes of text
    // an end of 8 passes and 9 fails, before any converter slices the text.
    return fail("WeirdError: syntax node lies outside the source text");
  }
  // Must exist before the conversion starts and last until it ends, since the operand copies made
  // for chained comparisons are drawn from this budget.
  CopyBudgetScope budget(node);
  // This goes back into transform_node while the first call's entry is still held, so the new call
  // counts as nested and goes on to dispatch instead of returning here.
  IrResult out = transform_node(node, source);
  // The stack check does not bound the depth of the IR. An operator chain is converted in a loop
  // but nests one level per operator, so a sum of 1000 terms gives 999 nested operations at little
  // stack depth. The result is therefore measured once, as a whole, and only if the conversion
  // succeeded.
  if (out && ir::ir_deeper_than(*out, kMaxIrDepth)) return fail(std::string(kNestedTooDeeply));
  return out;
}

}  // namespace transform_impl

IrResult transform_node(const TSNode& node, std::string_view source) {
  // Held in a named variable for the whole call, so that conversions of child nodes are seen as
  // nested in this one.
  const NodeEntry entry = enter_node();
  // Tested before either route is taken, so that running short of stack becomes an ordinary
  // failure passed up through the callers, not a crash.
  if (entry.too_deep) return fail(std::string(kNestedTooDeeply));
  // A node met inside a running conversion lies inside the node it started
  // from, which transform_outermost checked.
  if (!entry.nested) return transform_impl::transform_outermost(node, source);
  return transform_impl::dispatch(node, source);
}

}  // namespace brisel::parser
