#include "brisel_core/src/pipeline/semantic/tail_calls.h"

#include <utility>

namespace brisel::semantic {

namespace tail_impl {

using ir::IR;
using ir::IROpCode;

IR mark_false(const IR& node) { return mark_tail_calls(node, false); }

ir::Nodes mark_all(std::span<const IR> nodes, bool tail) {
  ir::Nodes out;
  out.reserve(nodes.size());
  for (const IR& n : nodes) out.push_back(mark_tail_calls(n, tail));
  return out;
}

ir::KwMap mark_kwargs(const ir::KwMap& kwargs) {
  ir::KwMap out = ir::kwargs_with_capacity(kwargs.size());
  for (const auto& e : kwargs) out.append_unique(e.key, mark_false(e.value));
  return out;
}

bool is_name_reference(const IR& node) { return node.is<ir::Identifier>() || node.is<ir::Ref>(); }

// The items of a List or Tuple, or nullptr.
const ir::Nodes* list_or_tuple_items(const IR& node) {
  if (const auto* l = node.as<ir::List>()) return &l->items;
  if (const auto* t = node.as<ir::Tuple>()) return &t->items;
  return nullptr;
}

// A List or Tuple like `shape` holding `items`.
IR same_sequence_kind(const IR& shape, ir::Nodes items) {
  if (shape.is<ir::List>()) return IR(ir::List{std::move(items)});
  return IR(ir::Tuple{std::move(items)});
}

IR mark_if_branches(const IR& branches, bool tail) {
  const ir::Nodes* items = list_or_tuple_items(branches);
  if (!items) return mark_false(branches);
  ir::Nodes out;
  out.reserve(items->size());
  for (const IR& branch : *items) {
    const auto* pair = branch.as<ir::Tuple>();
    if (pair && pair->items.size() == 2) {
      out.push_back(IR(ir::Tuple{ir::nodes(mark_false(pair->items[0]), mark_tail_calls(pair->items[1], tail))}));
    } else {
      out.push_back(mark_false(branch));
    }
  }
  return same_sequence_kind(branches, std::move(out));
}

IR mark_match_cases(const IR& cases, bool tail) {
  const ir::Nodes* items = list_or_tuple_items(cases);
  if (!items) return mark_false(cases);
  ir::Nodes out;
  out.reserve(items->size());
  for (const IR& c : *items) {
    const auto* parts = c.as<ir::Tuple>();
    if (parts && parts->items.size() > 2) {
      ir::Nodes marked;
      marked.reserve(parts->items.size());
      for (std::size_t i = 0; i < parts->items.size(); ++i) {
        marked.push_back(mark_tail_calls(parts->items[i], i == 2 && tail));
      }
      out.push_back(IR(ir::Tuple{std::move(marked)}));
    } else {
      out.push_back(mark_false(c));
    }
  }
  return same_sequence_kind(cases, std::move(out));
}

ir::Nodes mark_op_args(const ir::Op& op, bool in_tail) {
  switch (op.opcode) {
    case IROpCode::OpReturn: return tail_mark_return_args(op.args, in_tail);
    case IROpCode::OpLambda:
    case IROpCode::FnDef: return tail_mark_function_args(op.args);
    case IROpCode::OpIf: return tail_mark_if_args(op.args, in_tail);
    case IROpCode::OpMatch: return tail_mark_match_args(op.args, in_tail);
    case IROpCode::OpBlock:
      if (op.args.empty()) return {};
      return tail_mark_block_statements(op.args, in_tail, op.args.size() - 1);
    default: return mark_all(op.args, false);
  }
}

}  // namespace tail_impl

ir::IR mark_tail_calls(const ir::IR& node, bool in_tail) {
  using namespace tail_impl;
  switch (node.kind()) {
    case ir::Kind::Call: {
      const auto& c = node.get<ir::Call>();
      const bool tail = in_tail && is_name_reference(c.func);
      return IR(ir::Call(mark_false(c.func), mark_all(c.args, false), mark_kwargs(c.kwargs), c.start_byte,
                         c.end_byte, tail));
    }
    case ir::Kind::Op: {
      const auto& op = node.get<ir::Op>();
      return IR(ir::Op(op.opcode, mark_op_args(op, in_tail), mark_kwargs(op.kwargs), op.tail, op.start_byte,
                       op.end_byte));
    }
    case ir::Kind::List: return IR(ir::List{mark_all(node.get<ir::List>().items, false)});
    case ir::Kind::Program: return IR(ir::Program{mark_all(node.get<ir::Program>().items, false)});
    case ir::Kind::Tuple: return IR(ir::Tuple{mark_all(node.get<ir::Tuple>().items, false)});
    case ir::Kind::Set: return IR(ir::Set{mark_all(node.get<ir::Set>().items, false)});
    case ir::Kind::Dict: {
      ir::Dict out;
      const auto& entries = node.get<ir::Dict>().entries;
      out.entries.reserve(entries.size());
      for (const auto& e : entries) out.entries.push_back(ir::DictEntry{mark_false(e.key), mark_false(e.value)});
      return IR(std::move(out));
    }
    case ir::Kind::Slice: {
      const auto& s = node.get<ir::Slice>();
      return IR(ir::Slice{mark_false(s.start), mark_false(s.stop), mark_false(s.step)});
    }
    case ir::Kind::Broadcast: {
      const auto& b = node.get<ir::Broadcast>();
      ir::Broadcast out;
      if (b.target) out.target = mark_false(*b.target);
      out.operator_ = mark_false(b.operator_);
      if (b.operand) out.operand = mark_false(*b.operand);
      out.broadcast_type = b.broadcast_type;
      return IR(std::move(out));
    }
    default:
      return ir::ir_clone(node);
  }
}

ir::Nodes mark_tail_calls_each(std::span<const ir::IR> nodes) { return tail_impl::mark_all(nodes, false); }

ir::Nodes tail_mark_return_args(std::span<const ir::IR> args, bool tail) { return tail_impl::mark_all(args, tail); }

ir::Nodes tail_mark_block_statements(std::span<const ir::IR> statements, bool tail, std::size_t last_index) {
  ir::Nodes out;
  out.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    out.push_back(mark_tail_calls(statements[i], i == last_index && tail));
  }
  return out;
}

ir::Nodes tail_mark_function_args(std::span<const ir::IR> args) {
  ir::Nodes out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) out.push_back(mark_tail_calls(args[i], i == 1));
  return out;
}

ir::Nodes tail_mark_if_args(std::span<const ir::IR> args, bool tail) {
  ir::Nodes out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 0) out.push_back(tail_impl::mark_if_branches(args[0], tail));
    else out.push_back(mark_tail_calls(args[i], i == 1 && tail));
  }
  return out;
}

ir::Nodes tail_mark_match_args(std::span<const ir::IR> args, bool tail) {
  ir::Nodes out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 1) out.push_back(tail_impl::mark_match_cases(args[1], tail));
    else out.push_back(tail_impl::mark_false(args[i]));
  }
  return out;
}

}  // namespace brisel::semantic
