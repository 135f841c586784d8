/*
 * Converts blocks, branches, loops, exception handling and jumps from parse nodes to IR ops.
 * Children are picked by position, kind or field name, converted through transform_node and packed
 * into the argument layout of the op; a failed child ends the conversion with its error. The with
 * statement has no op of its own: transform_with_stmt collects the body and the bindings, then
 * wraps the body once per binding in hidden locals, method calls and two nested OpTry. The only
 * state kept between calls is the counter that numbers those hidden names.
 */
#include "brisel_core/src/parser/pure_transforms/control_flow.h"

#include <atomic>

#include <fmt/format.h>

namespace brisel::parser {

namespace control_flow_impl {

using ir::IROpCode;

// Numbers the hidden names of `with` bindings, once per binding, for the
// whole process.
std::atomic<std::uint64_t> with_counter{0};

// The desugaring of one binding around `inner` (see transform_with_stmt).
ir::IR desugar_with_binding(WithBinding b, ir::IR inner, std::uint64_t start, std::uint64_t end) {
  // Relaxed order is enough, as only distinct numbers are needed and no other data depends on the
  // counter. With n = 4 the names are __with_cm_4, __with_exc_4 and __with_ei_4, so nested
  // bindings do not overwrite each other's state.
  const std::uint64_t n = with_counter.fetch_add(1, std::memory_order_relaxed);
  const std::string cm = fmt::format("__with_cm_{}", n);
  const std::string exc = fmt::format("__with_exc_{}", n);
  const std::string ei = fmt::format("__with_ei_{}", n);
  auto op = [&](IROpCode code, ir::Nodes args) { return make_op(code, std::move(args), start, end); };
  auto if_one = [&](ir::IR cond, ir::IR then) {
    return op(IROpCode::OpIf, ir::nodes(make_tuple(ir::nodes(make_tuple(ir::nodes(std::move(cond), std::move(then)))))));
  };
  auto ei_item = [&](std::int64_t k) {
    return op(IROpCode::GetItem, ir::nodes(make_hidden_ref(ei), ir::Int{k}));
  };

  // The body raised: remember it, and re-raise unless __exit__ says the
  // exception is handled.
  ir::IR exit_on_error = make_method_call(cm, "__exit__", ir::nodes(ei_item(0), ei_item(1), ir::IR()), start, end);
  // The order counts. The flag is set first, so that the finally part skips the clean __exit__
  // even if this __exit__ call raises or the exception goes on. The exception info is stored next,
  // because exit_on_error, evaluated as the condition of the third step, reads items 0 and 1 of
  // it. The OpRaise without arguments is the re-raise.
  ir::IR handler_block = op(
      IROpCode::OpBlock,
      ir::nodes(make_hidden_assign(exc, make_bool(true), start, end),
                make_hidden_assign(ei, op(IROpCode::ExcInfo, {}), start, end),
                if_one(op(IROpCode::Not, ir::nodes(std::move(exit_on_error))),
                       op(IROpCode::OpBlock, ir::nodes(op(IROpCode::OpRaise, {}))))));
  // An empty type list and None as the binding: the handler names no exception type and binds no
  // variable, since the exception is read through ExcInfo instead.
  ir::IR handler = make_tuple(ir::nodes(make_list({}), ir::IR(), std::move(handler_block)));
  ir::IR inner_try = op(IROpCode::OpTry, ir::nodes(std::move(inner), make_list(ir::nodes(std::move(handler))), ir::IR()));

  // The body did not raise: __exit__ with three Nones.
  ir::IR exit_clean = make_method_call(cm, "__exit__", ir::nodes(ir::IR(), ir::IR(), ir::IR()), start, end);
  ir::IR finally_part = if_one(op(IROpCode::Not, ir::nodes(make_hidden_ref(exc))),
                               op(IROpCode::OpBlock, ir::nodes(std::move(exit_clean))));
  // The inner try has a handler and no finally, the outer one a finally and no handlers. This
  // keeps the clean exit out of the handler's reach: an exception raised by that __exit__ call
  // does not lead to a second one.
  ir::IR outer_try = op(IROpCode::OpTry, ir::nodes(std::move(inner_try), make_list({}), std::move(finally_part)));

  // The manager is evaluated once and kept in a hidden local for the later calls. Both it and
  // __enter__ run ahead of the outer try, so a failure there calls no __exit__. The flag must be
  // false before the try, because the finally part reads it even when the handler has not run.
  return op(IROpCode::OpBlock,
            ir::nodes(make_hidden_assign(cm, std::move(b.value), start, end),
                      make_hidden_assign(b.name, make_method_call(cm, "__enter__", {}, start, end), start, end),
                      make_hidden_assign(exc, make_bool(false), start, end), std::move(outer_try)));
}

}  // namespace control_flow_impl

ir::IR make_method_call(std::string_view var, std::string_view method, ir::Nodes args, std::uint64_t start,
                        std::uint64_t end) {
  ir::IR func = make_op(ir::IROpCode::GetAttr, ir::nodes(make_hidden_ref(var), make_string(method)), start, end);
  return make_call(std::move(func), std::move(args), ir::KwMap{}, start, end);
}

ir::IR make_hidden_assign(std::string_view var, ir::IR value, std::uint64_t start, std::uint64_t end) {
  return make_op(ir::IROpCode::SetLocals,
                 ir::nodes(make_tuple(ir::nodes(make_hidden_ref(var))), std::move(value), make_bool(false)),
                 start, end);
}

IrResult transform_block(TSNode node, std::string_view source) {
  BRISEL_TRY(stmts, transform_each(named_children(node), source));
  return make_op_at(ir::IROpCode::OpBlock, std::move(stmts), node);
}

// Tells the parts apart by kind and order: the first child that is neither a block nor a clause is
// the condition, and the first block after it is the consequence. A condition a with block A, an
// elif b with B and an else E become OpIf with the branches [[a, A], [b, B]] and then E.
IrResult transform_if_expr(TSNode node, std::string_view source) {
  std::optional<ir::IR> condition;
  std::optional<ir::IR> consequence;
  ir::Nodes elifs;
  std::optional<ir::IR> else_part;
  for (const TSNode& c : named_children(node)) {
    switch (node_kind(c)) {
      case NodeKind::k_elif_clause: {
        BRISEL_TRY(e, transform_node(c, source));
        elifs.push_back(std::move(e));
        break;
      }
      case NodeKind::k_else_clause: {
        BRISEL_TRY(e, transform_node(c, source));
        else_part = std::move(e);
        break;
      }
      case NodeKind::k_block:
        if (condition && !consequence) {
          BRISEL_TRY(b, transform_node(c, source));
          consequence = std::move(b);
        }
        break;
      default:
        if (!condition) {
          BRISEL_TRY(cond, transform_node(c, source));
          condition = std::move(cond);
        }
        break;
    }
  }
  ir::Nodes branches;
  branches.reserve(1 + elifs.size());
  // A branch without its condition or its block (error recovery) is left out.
  if (condition && consequence) {
    branches.push_back(make_tuple(ir::nodes(std::move(*condition), std::move(*consequence))));
  }
  for (auto& e : elifs) branches.push_back(std::move(e));
  ir::Nodes args;
  // The else part is a second argument only when there is an else clause; without one OpIf gets
  // the branches alone, not a None.
  args.reserve(else_part ? 2 : 1);
  args.push_back(make_tuple(std::move(branches)));
  if (else_part) args.push_back(std::move(*else_part));
  return make_op_at(ir::IROpCode::OpIf, std::move(args), node);
}

// Yields a [condition, block] tuple, the shape of the first branch, so that transform_if_expr can
// append it as it is. Unlike there, a missing part becomes None here.
IrResult transform_elif_clause(TSNode node, std::string_view source) {
  std::optional<ir::IR> condition;
  ir::IR consequence;
  for (const TSNode& c : named_children(node)) {
    if (node_kind(c) == NodeKind::k_block) {
      BRISEL_TRY(b, transform_node(c, source));
      consequence = std::move(b);
    } else if (!condition) {
      BRISEL_TRY(cond, transform_node(c, source));
      condition = std::move(cond);
    }
  }
  return make_tuple(ir::nodes(condition ? std::move(*condition) : ir::IR(), std::move(consequence)));
}

IrResult transform_else_clause(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return ir::IR();
  return transform_node(kids[0], source);
}

IrResult transform_while_stmt(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  // The parts are known only by their position, so with fewer than two children there is no
  // telling which one is absent.
  if (kids.size() < 2) return fail("while_stmt requires condition and body");
  BRISEL_TRY(cond, transform_node(kids[0], source));
  BRISEL_TRY(body, transform_node(kids[1], source));
  return make_op_at(ir::IROpCode::OpWhile, ir::nodes(std::move(cond), std::move(body)), node);
}

IrResult transform_for_stmt(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.size() < 3) return fail("for_stmt requires var, iterable, and body");
  BRISEL_TRY(target, transform_node(kids[0], source));
  BRISEL_TRY(iterable, transform_node(kids[1], source));
  BRISEL_TRY(body, transform_node(kids[2], source));
  return make_op_at(ir::IROpCode::OpFor, ir::nodes(std::move(target), std::move(iterable), std::move(body)), node);
}

IrResult transform_try_stmt(TSNode node, std::string_view source) {
  std::optional<ir::IR> body;
  ir::Nodes handlers;
  ir::IR finally_part;
  for (const TSNode& c : named_children(node)) {
    switch (node_kind(c)) {
      case NodeKind::k_block:
        if (!body) {
          BRISEL_TRY(b, transform_node(c, source));
          body = std::move(b);
        }
        break;
      case NodeKind::k_except_block:
        handlers.clear();
        for (const TSNode& clause : named_children(c)) {
          if (node_kind(clause) != NodeKind::k_except_clause) continue;
          BRISEL_TRY(h, transform_except_clause(clause, source));
          handlers.push_back(std::move(h));
        }
        break;
      case NodeKind::k_finally_clause: {
        BRISEL_TRY(f, transform_finally_clause(c, source));
        finally_part = std::move(f);
        break;
      }
      default: break;
    }
  }
  // Only the body is required. Without except and finally parts the op still has three arguments,
  // with an empty List and None in the last two places.
  if (!body) return fail("try_stmt: missing body block");
  return make_op_at(ir::IROpCode::OpTry,
                    ir::nodes(std::move(*body), make_list(std::move(handlers)), std::move(finally_part)), node);
}

// With the types A and B and the binding e the result is [["A", "B"], "e", block]. Types are kept
// as the source text of their names; a clause without named types gives an empty List, the form
// that the with desugaring uses for its own handler.
IrResult transform_except_clause(TSNode clause, std::string_view source) {
  const auto binding = field_child(clause, "binding");
  ir::IR binding_ir = binding ? make_string(node_text(*binding, source)) : ir::IR();
  ir::Nodes types;
  for (const TSNode& pat : named_children(clause)) {
    if (node_kind(pat) != NodeKind::k_except_pattern) continue;
    for (const TSNode& ts : named_children(pat)) {
      if (node_kind(ts) != NodeKind::k_except_types) continue;
      for (const TSNode& id : named_children(ts)) {
        if (node_kind(id) == NodeKind::k_identifier) types.push_back(make_string(node_text(id, source)));
      }
    }
  }
  const auto handler = field_child(clause, "handler");
  if (!handler) return fail("except_clause: missing handler block");
  BRISEL_TRY(h, transform_node(*handler, source));
  return make_tuple(ir::nodes(make_list(std::move(types)), std::move(binding_ir), std::move(h)));
}

IrResult transform_finally_clause(TSNode node, std::string_view source) {
  const auto body = field_child(node, "body");
  if (!body) return fail("finally_clause: missing body block");
  return transform_node(*body, source);
}

PResult<WithBinding> read_with_binding(TSNode node, std::string_view source) {
  const auto name = field_child(node, "name");
  if (!name) return fail("with_binding: missing name");
  const auto value = field_child(node, "value");
  if (!value) return fail("with_binding: missing value");
  BRISEL_TRY(v, transform_node(*value, source));
  return WithBinding{node_string(*name, source), std::move(v)};
}

IrResult transform_raise_stmt(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  ir::Nodes args;
  if (!kids.empty()) {
    BRISEL_TRY(v, transform_node(kids[0], source));
    args.push_back(std::move(v));
  }
  // A bare raise has no argument at all, the same form that the with desugaring builds to raise
  // the current exception again.
  return make_op_at(ir::IROpCode::OpRaise, std::move(args), node);
}

IrResult transform_return_stmt(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  ir::IR value;
  if (!kids.empty()) {
    BRISEL_TRY(v, transform_node(kids[0], source));
    value = std::move(v);
  }
  // Unlike raise, return has one argument in either case: None when no value is given.
  return make_op(ir::IROpCode::OpReturn, ir::nodes(std::move(value)));
}

IrResult transform_break_stmt(TSNode, std::string_view) { return make_op(ir::IROpCode::OpBreak, {}); }

IrResult transform_continue_stmt(TSNode, std::string_view) { return make_op(ir::IROpCode::OpContinue, {}); }

IrResult transform_with_stmt(TSNode node, std::string_view source) {
  std::optional<ir::IR> body;
  std::vector<WithBinding> bindings;
  for (const TSNode& c : named_children(node)) {
    const NodeKind k = node_kind(c);
    if (k == NodeKind::k_block) {
      BRISEL_TRY(b, transform_node(c, source));
      body = std::move(b);
    } else if (k == NodeKind::k_with_binding) {
      BRISEL_TRY(b, read_with_binding(c, source));
      bindings.push_back(std::move(b));
    }
  }
  if (bindings.empty()) return fail("with_stmt: requires at least one binding");
  if (!body) return fail("with_stmt: missing body block");
  const std::uint64_t start = node_start(node);
  const std::uint64_t end = node_end(node);
  // The first binding ends up outermost; the last one takes the first number.
  ir::IR inner = std::move(*body);
  // The test compares i before lowering it, so the last round runs with i = 0 although the index
  // is unsigned. For the bindings a and b the first round wraps b around the body and the second
  // wraps a around that, so a is entered first and exited last.
  for (std::size_t i = bindings.size(); i-- > 0;) {
    inner = control_flow_impl::desugar_with_binding(std::move(bindings[i]), std::move(inner), start, end);
  }
  return inner;
}

}  // namespace brisel::parser
