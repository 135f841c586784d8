/*
 * Converts names, assignment targets and assignments to IR. A target is first converted as if it
 * were being read, giving a reference, a GetAttr, a GetItem or a tuple, and make_assignment then
 * turns that form into the matching store. In a chained assignment each store becomes the value of
 * the store to its left.
 */
#include "brisel_core/src/parser/pure_transforms/variables.h"

#include <fmt/format.h>

#include "brisel_core/src/parser/pure_transforms/calls.h"

namespace brisel::parser {

IrResult transform_identifier(TSNode node, std::string_view source) {
  return make_ref_at(node, source);
}

// The tuple built here is what make_assignment recognises as an unpacking target.
IrResult transform_unpack_items(TSNode node, std::string_view source) {
  BRISEL_TRY(items, transform_each(named_children(node), source));
  return make_tuple(std::move(items));
}

IrResult transform_setattr(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("setattr: no children");
  BRISEL_TRY(current, transform_node(kids[0], source));
  // Members before the last are built as in any member chain (o.m().x sets
  // x on the result of o.m()); the last one must name a place to store to.
  std::optional<NodeKind> last_applied;
  std::string_view last_type;
  for (std::size_t i = 1; i < kids.size(); ++i) {
    BRISEL_TRY(step, apply_member(std::move(current), kids[i], source));
    current = std::move(step.current);
    if (step.applied) {
      last_applied = node_kind(kids[i]);
      last_type = node_type(kids[i]);
    }
  }
  // If no member was applied there is nothing to check, and the base expression itself is the
  // target.
  if (last_applied && *last_applied != NodeKind::k_getattr && *last_applied != NodeKind::k_index &&
      *last_applied != NodeKind::k_fullslice) {
    return fail(fmt::format("setattr: cannot assign to a {} member", last_type));
  }
  return current;
}

// The last SetLocals argument separates unpacking from a plain store: (a,) = v and a = v both
// carry a one-element tuple, with true for the first and false for the second.
ir::IR make_assignment(ir::IR target, ir::IR value, std::uint64_t start, std::uint64_t end) {
  using ir::IROpCode;
  if (target.is<ir::Tuple>()) {
    return make_op(IROpCode::SetLocals, ir::nodes(std::move(target), std::move(value), make_bool(true)),
                   start, end);
  }
  if (auto* op = target.as<ir::Op>();
      op != nullptr && (op->opcode == IROpCode::GetItem || op->opcode == IROpCode::GetAttr)) {
    // The read's arguments are reused with the value added at the end, so GetItem(args) becomes
    // SetItem(args, value).
    ir::Nodes args = std::move(op->args);
    args.push_back(std::move(value));
    const IROpCode code = op->opcode == IROpCode::GetItem ? IROpCode::SetItem : IROpCode::SetAttr;
    return make_op(code, std::move(args), start, end);
  }
  return make_op(IROpCode::SetLocals,
                 ir::nodes(make_tuple(ir::nodes(std::move(target))), std::move(value), make_bool(false)),
                 start, end);
}

IrResult transform_assignment(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.size() < 2) return fail("assignment requires at least lvalue and rvalue");
  std::size_t d = 0;
  while (d < kids.size() && node_kind(kids[d]) == NodeKind::k_decorator) ++d;
  // What lies between the decorators and the value. For @f x = v the children are f, x and v, so d
  // is 1 and there is 3 - 1 - 1 = 1 target. The test keeps the unsigned subtraction from wrapping
  // when all children are decorators.
  const std::size_t targets = kids.size() > d ? kids.size() - d - 1 : 0;
  BRISEL_TRY(value, transform_node(kids.back(), source));
  if (d > 0) {
    if (targets != 1) return fail("decorators not supported on chained assignments");
    // The decorator nearest the target applies first: @a @b x = v is a(b(v)).
    for (std::size_t i = d; i-- > 0;) {
      BRISEL_TRY(dec, transform_node(kids[i], source));
      value = make_call(std::move(dec), ir::nodes(std::move(value)), ir::KwMap{}, 0, 0);
    }
  }
  const std::uint64_t start = node_start(node);
  const std::uint64_t end = node_end(node);
  ir::IR current = std::move(value);
  // Targets are taken from right to left: a = b = v builds b = v first, then stores that result in
  // a. Each store carries the span of the whole assignment.
  for (std::size_t i = d + targets; i-- > d;) {
    BRISEL_TRY(t, transform_node(kids[i], source));
    current = make_assignment(std::move(t), std::move(current), start, end);
  }
  return current;
}

}  // namespace brisel::parser
