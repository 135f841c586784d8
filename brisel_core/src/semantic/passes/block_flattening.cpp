/*
 * Lifts the statements of nested blocks into the enclosing block or program. block_flattening
 * works bottom up: the children are rebuilt first, then flatten_node edits the node's own list.
 * The predicate flattens and the rewrite both ask spliced about a position, so they agree on what
 * changes; a new condition belongs in spliced.
 */
#include "brisel_core/src/semantic/passes/block_flattening.h"

#include <algorithm>
#include <utility>

namespace brisel::semantic::passes {

bool contains_set_locals(const ir::IR& node) {
  auto any = [](const ir::Nodes& items) { return std::any_of(items.begin(), items.end(), contains_set_locals); };
  switch (node.kind()) {
    case ir::Kind::List: return any(node.get<ir::List>().items);
    case ir::Kind::Program: return any(node.get<ir::Program>().items);
    case ir::Kind::Tuple: return any(node.get<ir::Tuple>().items);
    case ir::Kind::Op: {
      const auto& op = node.get<ir::Op>();
      if (op.opcode == ir::IROpCode::SetLocals) return true;
      if (op.opcode == ir::IROpCode::OpLambda || op.opcode == ir::IROpCode::FnDef) return false;
      if (any(op.args)) return true;
      return std::any_of(op.kwargs.begin(), op.kwargs.end(),
                         [](const ir::KwEntry& e) { return contains_set_locals(e.value); });
    }
    default:
      return false;
  }
}

namespace flatten_impl {

bool is_block(const ir::IR& node) { return is_op(node, ir::IROpCode::OpBlock); }

// Whether the block at `i` of `statements` is spliced into them.
bool spliced(const ir::Nodes& statements, std::size_t i) {
  if (!is_block(statements[i])) return false;
  const auto& inner = statements[i].get<ir::Op>().args;
  // An empty block that gives the list its value (None) stays.
  const bool gives_value = inner.empty() && i + 1 == statements.size();
  // An empty block before the last place passes this test and, having nothing to contribute,
  // disappears.
  return !gives_value && std::none_of(inner.begin(), inner.end(), contains_set_locals);
}

bool flattens(const ir::IR& node) {
  const ir::Nodes* statements = nullptr;
  if (const auto* program = node.as<ir::Program>()) statements = &program->items;
  else if (is_block(node)) statements = &node.get<ir::Op>().args;
  else return false;
  for (std::size_t i = 0; i < statements->size(); ++i) {
    if (spliced(*statements, i)) return true;
  }
  return false;
}

void flatten_statements(ir::Nodes& statements) {
  // Without a block among the statements the list is left as it is and nothing is allocated.
  if (std::none_of(statements.begin(), statements.end(), is_block)) return;
  ir::Nodes out;
  out.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    ir::IR& statement = statements[i];
    // spliced reads only the entry at i and the size of the list, so entries already moved out do
    // not disturb it. The list must keep its size until the loop ends.
    if (spliced(statements, i)) {
      // The lifted statements are not examined again at this level; their own nested blocks were
      // dealt with when the inner block was rebuilt.
      for (ir::IR& s : statement.get<ir::Op>().args) out.push_back(std::move(s));
      continue;
    }
    out.push_back(std::move(statement));
  }
  statements = std::move(out);
}

ir::IR flatten_node(ir::IR node) {
  if (auto* program = node.as<ir::Program>()) flatten_statements(program->items);
  else if (is_block(node)) flatten_statements(node.get<ir::Op>().args);
  return node;
}

std::string_view name() { return "block_flattening"; }

}  // namespace flatten_impl

ir::IR block_flattening(ir::IR tree) {
  // Children come first, so {{{a}}} becomes {{a}} and then {a} in one run.
  return flatten_impl::flatten_node(
      map_ir_children(std::move(tree), [](ir::IR child) { return block_flattening(std::move(child)); }));
}

const OptimizationPass kBlockFlattening{flatten_impl::name, block_flattening, flatten_impl::flattens,
                                       kind_bit(ir::Kind::Program) | kind_bit(ir::Kind::Op)};

}  // namespace brisel::semantic::passes
