/*
 * Walks an IR tree recursively and sets or clears the tail flag of each call it reaches.
 * mark_tail_calls_in_place dispatches on the node kind, and for operations mark_op_args picks the
 * helper that decides which arguments inherit the in_tail flag; the helpers call back into
 * mark_tail_calls_in_place for each child. The flag travels down only as a parameter, so no state
 * is shared between subtrees. The copying entry points clone first and then run the same helpers
 * on the clone, so both forms follow one set of rules.
 */
#include "brisel_core/src/pipeline/semantic/tail_calls.h"

#include <utility>

namespace brisel::semantic {

// The marking works on the tree in place (one walk, nothing copied); the
// operations that return a marked copy clone first and mark the copy.
namespace tail_impl {

using ir::IR;
using ir::IROpCode;

void mark_all(std::span<IR> nodes, bool tail) {
  for (IR& n : nodes) mark_tail_calls_in_place(n, tail);
}

void mark_kwargs(ir::KwMap& kwargs) {
  for (auto& e : kwargs) mark_tail_calls_in_place(e.value, false);
}

// Decides on the callee's node kind alone: in `(h(x))(y)` the outer callee is itself a Call, so
// the outer call stays unmarked even in tail position.
bool is_name_reference(const IR& node) { return node.is<ir::Identifier>() || node.is<ir::Ref>(); }

// The items of a List or Tuple, or nullptr.
ir::Nodes* list_or_tuple_items(IR& node) {
  // The pointer refers to the node's own items, so edits through it change the tree directly and a
  // List stays a List, a Tuple a Tuple.
  if (auto* l = node.as<ir::List>()) return &l->items;
  if (auto* t = node.as<ir::Tuple>()) return &t->items;
  return nullptr;
}

void mark_if_branches(IR& branches, bool tail) {
  ir::Nodes* items = list_or_tuple_items(branches);
  if (!items) return mark_tail_calls_in_place(branches, false);
  for (IR& branch : *items) {
    auto* pair = branch.as<ir::Tuple>();
    if (pair && pair->items.size() == 2) {
      mark_tail_calls_in_place(pair->items[0], false);
      mark_tail_calls_in_place(pair->items[1], tail);
    } else {
      mark_tail_calls_in_place(branch, false);
    }
  }
}

void mark_match_cases(IR& cases, bool tail) {
  ir::Nodes* items = list_or_tuple_items(cases);
  if (!items) return mark_tail_calls_in_place(cases, false);
  for (IR& c : *items) {
    auto* parts = c.as<ir::Tuple>();
    if (parts && parts->items.size() > 2) {
      // With tail true, a case of four elements is marked false, false, true, false; a case of two
      // has no element 2 and goes to the else branch.
      for (std::size_t i = 0; i < parts->items.size(); ++i) {
        mark_tail_calls_in_place(parts->items[i], i == 2 && tail);
      }
    } else {
      mark_tail_calls_in_place(c, false);
    }
  }
}

// last_index is not checked against the size: an index past the end leaves every statement marked
// false.
void mark_block(std::span<IR> statements, bool tail, std::size_t last_index) {
  for (std::size_t i = 0; i < statements.size(); ++i) {
    mark_tail_calls_in_place(statements[i], i == last_index && tail);
  }
}

void mark_function(std::span<IR> args) {
  for (std::size_t i = 0; i < args.size(); ++i) mark_tail_calls_in_place(args[i], i == 1);
}

// With tail true, a call that is a branch body and a call that is argument 1 can both be marked,
// since just one of them ends the evaluation; a call in a condition cannot.
void mark_if(std::span<IR> args, bool tail) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 0) mark_if_branches(args[0], tail);
    else mark_tail_calls_in_place(args[i], i == 1 && tail);
  }
}

void mark_match(std::span<IR> args, bool tail) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 1) mark_match_cases(args[1], tail);
    else mark_tail_calls_in_place(args[i], false);
  }
}

void mark_op_args(ir::Op& op, bool in_tail) {
  switch (op.opcode) {
    case IROpCode::OpReturn: return mark_all(op.args, in_tail);
    // in_tail is not passed on here: a function body starts its own tail position, even when the
    // lambda is an argument of a non-tail call.
    case IROpCode::OpLambda:
    case IROpCode::FnDef: return mark_function(op.args);
    case IROpCode::OpIf: return mark_if(op.args, in_tail);
    case IROpCode::OpMatch: return mark_match(op.args, in_tail);
    case IROpCode::OpBlock:
      // An empty block has no last statement, and size() - 1 would wrap around.
      if (op.args.empty()) return;
      return mark_block(op.args, in_tail, op.args.size() - 1);
    // Any other operation still needs its arguments' results, so tail position ends here until a
    // nested function starts it again.
    default: return mark_all(op.args, false);
  }
}

ir::Nodes clone_all(std::span<const IR> nodes) {
  ir::Nodes out;
  out.reserve(nodes.size());
  for (const IR& n : nodes) out.push_back(ir::ir_clone(n));
  return out;
}

}  // namespace tail_impl

void mark_tail_calls_in_place(ir::IR& node, bool in_tail) {
  using namespace tail_impl;
  switch (node.kind()) {
    case ir::Kind::Call: {
      auto& c = node.get<ir::Call>();
      // Assigned in both cases, so an old mark is cleared too. For `f(g(x))` in tail position f
      // gets true, while g, walked as an argument, gets false.
      c.tail = in_tail && is_name_reference(c.func);
      mark_tail_calls_in_place(c.func, false);
      mark_all(c.args, false);
      mark_kwargs(c.kwargs);
      return;
    }
    case ir::Kind::Op: {
      auto& op = node.get<ir::Op>();
      mark_op_args(op, in_tail);
      mark_kwargs(op.kwargs);
      return;
    }
    case ir::Kind::List: return mark_all(node.get<ir::List>().items, false);
    case ir::Kind::Program: return mark_all(node.get<ir::Program>().items, false);
    case ir::Kind::Tuple: return mark_all(node.get<ir::Tuple>().items, false);
    case ir::Kind::Set: return mark_all(node.get<ir::Set>().items, false);
    case ir::Kind::Dict:
      for (auto& e : node.get<ir::Dict>().entries) {
        mark_tail_calls_in_place(e.key, false);
        mark_tail_calls_in_place(e.value, false);
      }
      return;
    case ir::Kind::Slice: {
      auto& s = node.get<ir::Slice>();
      mark_tail_calls_in_place(s.start, false);
      mark_tail_calls_in_place(s.stop, false);
      mark_tail_calls_in_place(s.step, false);
      return;
    }
    case ir::Kind::Broadcast: {
      auto& b = node.get<ir::Broadcast>();
      // target and operand may be absent and are tested before being dereferenced; operator_ is
      // always walked.
      if (b.target) mark_tail_calls_in_place(*b.target, false);
      mark_tail_calls_in_place(b.operator_, false);
      if (b.operand) mark_tail_calls_in_place(*b.operand, false);
      return;
    }
    // Kinds not listed are not descended into, so a kind that holds child nodes needs its own
    // case, or calls below it keep their old flags.
    default: return;
  }
}

ir::IR mark_tail_calls(const ir::IR& node, bool in_tail) {
  ir::IR out = ir::ir_clone(node);
  mark_tail_calls_in_place(out, in_tail);
  return out;
}

namespace {
// The copying forms: clone the nodes, then mark the copies in place.
template <class Mark>
ir::Nodes marked_copy(std::span<const ir::IR> nodes, Mark mark) {
  ir::Nodes out = tail_impl::clone_all(nodes);
  mark(out);
  return out;
}
}  // namespace

ir::Nodes mark_tail_calls_each(std::span<const ir::IR> nodes) {
  return marked_copy(nodes, [](ir::Nodes& out) { tail_impl::mark_all(out, false); });
}

ir::Nodes tail_mark_return_args(std::span<const ir::IR> args, bool tail) {
  return marked_copy(args, [tail](ir::Nodes& out) { tail_impl::mark_all(out, tail); });
}

ir::Nodes tail_mark_block_statements(std::span<const ir::IR> statements, bool tail, std::size_t last_index) {
  // Capturing by reference is fine because marked_copy runs the lambda before it returns.
  return marked_copy(statements, [&](ir::Nodes& out) { tail_impl::mark_block(out, tail, last_index); });
}

ir::Nodes tail_mark_function_args(std::span<const ir::IR> args) {
  return marked_copy(args, [](ir::Nodes& out) { tail_impl::mark_function(out); });
}

ir::Nodes tail_mark_if_args(std::span<const ir::IR> args, bool tail) {
  return marked_copy(args, [tail](ir::Nodes& out) { tail_impl::mark_if(out, tail); });
}

ir::Nodes tail_mark_match_args(std::span<const ir::IR> args, bool tail) {
  return marked_copy(args, [tail](ir::Nodes& out) { tail_impl::mark_match(out, tail); });
}

}  // namespace brisel::semantic
