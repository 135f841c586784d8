/*
 * Turns broadcast nodes and the two ND forms into IR. transform_broadcast_member and
 * transform_broadcast both unwrap the operation node first and hand its kind to
 * transform_broadcast_op, which chooses the BroadcastType and what is stored as operation and
 * operand. Whether a target is present changes the result's shape in several cases, not just its
 * target field. A broadcast nested in a member broadcast recurses through
 * transform_broadcast_member with a hidden parameter as its target. The ND forms share nd_form and
 * differ in opcode, accepted children and failure text.
 */
#include "brisel_core/src/parser/pure_transforms/broadcast.h"

namespace brisel::parser {

namespace broadcast_impl {

using ir::BroadcastType;
using ir::IROpCode;

// The operand is set only for the binary operator and binary filter forms; the other forms pass
// nullopt.
ir::IR make_broadcast(ir::OptionalIR target, ir::IR op, ir::OptionalIR operand, BroadcastType type) {
  return ir::Broadcast{std::move(target), std::move(op), std::move(operand), type};
}

// The operation node of a `broadcast`: its first named child, or that
// child's content when it is a `broadcast_op` wrapper.
PResult<TSNode> broadcast_operation(TSNode node) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("broadcast: no children");
  TSNode op = kids[0];
  if (node_kind(op) == NodeKind::k_broadcast_op) {
    const auto inner = named_children(op);
    // An empty wrapper is kept as the operation itself, so transform_broadcast_op takes its
    // default branch for it.
    if (!inner.empty()) op = inner[0];
  }
  return op;
}

// ~~(...), ~>(...): the converted arguments, with None added to a single one.
PResult<ir::Nodes> nd_arguments(TSNode arguments, std::string_view source) {
  ir::Nodes args;
  for (const TSNode& c : named_children(arguments)) {
    // An `args` group is flattened one level; a child of another kind is converted as an argument
    // itself.
    if (node_kind(c) == NodeKind::k_args) {
      for (const TSNode& a : named_children(c)) {
        BRISEL_TRY(v, transform_node(a, source));
        args.push_back(std::move(v));
      }
    } else {
      BRISEL_TRY(v, transform_node(c, source));
      args.push_back(std::move(v));
    }
  }
  // The padding gives a lone argument the same two-element shape nd_form builds for a lambda: (a)
  // becomes [a, None], while (a, b) stays [a, b] and an empty list stays empty.
  if (args.size() == 1) args.push_back(ir::IR());
  return args;
}

// The first child of an accepted kind decides the result and later ones are not looked at;
// `failure` is returned when none matches. `accepts_identifier` also admits a parenthesised group,
// not only a bare name.
IrResult nd_form(TSNode node, std::string_view source, IROpCode code, bool accepts_identifier,
                 std::string_view failure) {
  for (const TSNode& c : named_children(node)) {
    const NodeKind k = node_kind(c);
    if (k == NodeKind::k_lambda_expr || (accepts_identifier && k == NodeKind::k_identifier)) {
      BRISEL_TRY(fn, transform_node(c, source));
      return make_op(code, ir::nodes(std::move(fn), ir::IR()));
    }
    if (k == NodeKind::k_arguments) {
      BRISEL_TRY(args, nd_arguments(c, source));
      return make_op(code, std::move(args));
    }
    // `~>(f)`: the grammar reads one parenthesised expression after `~>` as
    // a group; it stands for an argument list of that one expression.
    if (accepts_identifier && k == NodeKind::k_group) {
      BRISEL_TRY(arg, transform_node(c, source));
      return make_op(code, ir::nodes(std::move(arg), ir::IR()));
    }
  }
  return fail(std::string(failure));
}

}  // namespace broadcast_impl

IrResult transform_broadcast_member(ir::IR target, TSNode node, std::string_view source) {
  // Nested broadcasts come back here straight from transform_broadcast_op, without transform_node
  // in between, so the depth is checked on this path itself.
  if (stack_too_deep()) return fail(std::string(kNestedTooDeeply));
  BRISEL_TRY(op, broadcast_impl::broadcast_operation(node));
  return transform_broadcast_op(node_kind(op), std::move(target), op, source);
}

IrResult transform_broadcast(TSNode node, std::string_view source) {
  BRISEL_TRY(op, broadcast_impl::broadcast_operation(node));
  return transform_broadcast_op(node_kind(op), std::nullopt, op, source);
}

IrResult transform_broadcast_op(NodeKind form, ir::OptionalIR target, TSNode op, std::string_view source) {
  using broadcast_impl::make_broadcast;
  using ir::BroadcastType;
  const bool member = target.has_value();
  const auto kids = named_children(op);
  switch (form) {
    case NodeKind::k_broadcast: {
      // Without a target a nested broadcast is converted as an ordinary expression by the code
      // after the switch.
      if (!member) break;
      // A nested broadcast applies to each element: a one-parameter lambda
      // over the hidden element name.
      BRISEL_TRY(inner, transform_broadcast_member(make_hidden_ref(kBroadcastParam), op, source));
      // The parameter list is a tuple holding one (name, None) pair. The name must be the constant
      // used for the reference above, since that reference is the target of the inner broadcast in
      // the lambda's body.
      ir::IR params = make_tuple(ir::nodes(make_tuple(ir::nodes(make_string(kBroadcastParam), ir::IR()))));
      ir::IR lambda = make_op(ir::IROpCode::OpLambda, ir::nodes(std::move(params), std::move(inner)));
      return make_broadcast(std::move(target), std::move(lambda), std::nullopt, BroadcastType::Lambda);
    }
    case NodeKind::k_broadcast_if: {
      // Outside a chain the filter keeps neither its condition nor its
      // operator.
      if (!member) return make_broadcast(std::nullopt, make_list({}), std::nullopt, BroadcastType::If);
      if (kids.empty()) return fail("broadcast_if: no condition");
      const TSNode c = kids[0];
      const NodeKind ck = node_kind(c);
      if (ck == NodeKind::k_broadcast_unary) {
        return make_broadcast(std::move(target), make_string(node_text(c, source)), std::nullopt,
                              BroadcastType::If);
      }
      if (ck == NodeKind::k_broadcast_binary) {
        const auto parts = named_children(c);
        if (parts.size() < 2) return fail("broadcast_if binary: not enough children");
        // For a condition with the children `>` and `0`, the operation is the string ">" and the
        // operand is the converted 0.
        BRISEL_TRY(operand, transform_node(parts[1], source));
        return make_broadcast(std::move(target), make_string(node_text(parts[0], source)),
                              std::move(operand), BroadcastType::If);
      }
      BRISEL_TRY(cond, transform_node(c, source));
      return make_broadcast(std::move(target), std::move(cond), std::nullopt, BroadcastType::If);
    }
    case NodeKind::k_broadcast_unary:
      if (!member) {
        // The target-less form keeps the text of the whole operation node, the member form below
        // only that of its first named child, hence the emptiness check there.
        return make_broadcast(std::nullopt, make_string(node_text(op, source)), std::nullopt,
                              BroadcastType::Unary);
      }
      if (kids.empty()) return fail("broadcast_unary: no operator");
      return make_broadcast(std::move(target), make_string(node_text(kids[0], source)), std::nullopt,
                            BroadcastType::Unary);
    case NodeKind::k_broadcast_binary: {
      if (kids.size() < 2) {
        return fail(member ? "broadcast_binary: not enough children"
                           : "broadcast_binary: expected operator and expression");
      }
      BRISEL_TRY(operand, transform_node(kids[1], source));
      return make_broadcast(std::move(target), make_string(node_text(kids[0], source)), std::move(operand),
                            BroadcastType::Binary);
    }
    case NodeKind::k_broadcast_nd_recursion: {
      if (kids.empty()) {
        return fail(member ? "broadcast_nd_recursion: no lambda" : "broadcast_nd_recursion: no expression");
      }
      BRISEL_TRY(fn, transform_node(kids[0], source));
      if (!member) return make_broadcast(std::nullopt, std::move(fn), std::nullopt, BroadcastType::NDRecursion);
      // With a target the function is wrapped in an NdRecursion op padded with None, as nd_form
      // does for a lambda; the target-less form above stores the bare function.
      ir::IR rec = make_op(ir::IROpCode::NdRecursion, ir::nodes(std::move(fn), ir::IR()));
      return make_broadcast(std::move(target), std::move(rec), std::nullopt, BroadcastType::NDRecursion);
    }
    default:
      break;
  }
  // Any other operation is an expression applied to each element.
  BRISEL_TRY(fn, transform_node(op, source));
  // The type is Lambda whatever kind of expression it is, and `target` is still empty here for the
  // target-less form.
  return make_broadcast(std::move(target), std::move(fn), std::nullopt, BroadcastType::Lambda);
}

IrResult transform_nd_recursion(TSNode node, std::string_view source) {
  // Passing false means a bare name or group child is skipped, so a node with neither a lambda nor
  // an argument list fails.
  return broadcast_impl::nd_form(node, source, ir::IROpCode::NdRecursion, false,
                                 "nd_recursion: no arguments or lambda found");
}

IrResult transform_nd_map(TSNode node, std::string_view source) {
  return broadcast_impl::nd_form(node, source, ir::IROpCode::NdMap, true,
                                 "nd_map: no arguments or function found");
}

}  // namespace brisel::parser
