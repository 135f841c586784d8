#include "brisel_core/src/parser/pure_transforms/operators.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace brisel::parser {

namespace operators_impl {

using ir::IROpCode;

bool text_counts(std::string_view text) { return !trim_ws(text).empty(); }

// The first anonymous child of `node` whose text is not blank, trimmed.
std::optional<std::string_view> first_token_text(TSNode node, std::string_view source) {
  for (const TSNode& c : all_children(node)) {
    if (ts_node_is_named(c)) continue;
    const std::string_view t = trim_ws(node_text(c, source));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// A left-associative chain (a - b - c) nests in its first operand, one
// node of the same kind per operator. The chain is converted in a loop, so
// its length never becomes depth of the native stack: first each level's
// opcode from the outermost node inwards (`opcode_of` may fail), then the
// innermost left operand, then the right operands from the inside out.
// `kids` are the node's named children, at least two.
template <class OpcodeOf>
IrResult left_chain(TSNode node, std::string_view source, NodeList kids, OpcodeOf opcode_of) {
  struct Level {
    TSNode node;
    TSNode right;
    IROpCode code;
  };
  std::vector<Level> levels;
  const NodeKind kind = node_kind(node);
  TSNode cur = node;
  while (true) {
    BRISEL_TRY(code, opcode_of(cur));
    levels.push_back(Level{cur, kids.back(), code});
    const TSNode left = kids.front();
    if (node_kind(left) != kind) break;
    auto left_kids = named_children(left);
    if (left_kids.size() < 2) break;
    cur = left;
    kids = std::move(left_kids);
  }
  BRISEL_TRY(acc, transform_node(kids.front(), source));
  for (std::size_t i = levels.size(); i-- > 0;) {
    BRISEL_TRY(right, transform_node(levels[i].right, source));
    acc = make_op_at(levels[i].code, ir::nodes(std::move(acc), std::move(right)), levels[i].node);
  }
  return acc;
}

// The operator of an additive or multiplicative node, looked up in `table`.
PResult<IROpCode> table_opcode(TSNode node, std::string_view source, const OperatorEntry* table,
                               std::size_t count) {
  std::string_view op_text;
  bool found = false;
  for (const TSNode& c : all_children(node)) {
    const std::string_view type = node_type(c);
    if (ts_node_is_named(c) && type.size() > 2 && type.ends_with("_op")) {
      for (const TSNode& t : all_children(c)) {
        const std::string_view text = trim_ws(node_text(t, source));
        if (!text.empty()) {
          op_text = text;
          found = true;
          break;
        }
      }
      if (found) break;
      continue;
    }
    if (ts_node_is_named(c)) continue;
    const std::string_view text = trim_ws(node_text(c, source));
    if (text.empty() || text == "(" || text == ")") continue;
    op_text = text;
    break;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].token == op_text) return table[i].opcode;
  }
  return fail(fmt::format("Unknown operator: {}", op_text));
}

PResult<IROpCode> shift_opcode(TSNode node, std::string_view source) {
  std::string_view op_text;
  for (const TSNode& c : all_children(node)) {
    if (node_kind(c) != NodeKind::k_shift_op) continue;
    if (auto t = first_token_text(c, source)) {
      op_text = *t;
      break;
    }
  }
  if (op_text == "<<") return IROpCode::LShift;
  if (op_text == ">>") return IROpCode::RShift;
  return fail(fmt::format("Unknown shift operator: {}", op_text));
}

// The number of nodes of `node`'s tree, counted up to `limit` + 1.
std::size_t ir_size_upto(const ir::IR& node, std::size_t limit) {
  std::size_t count = 0;
  std::vector<const ir::IR*> stack{&node};
  while (!stack.empty() && count <= limit) {
    const ir::IR* n = stack.back();
    stack.pop_back();
    ++count;
    ir::for_each_child(*n, [&](const ir::IR& child) { stack.push_back(&child); });
  }
  return count;
}

// A copy of a chain's operand, taken from the conversion's copy budget.
PResult<ir::IR> budgeted_copy(const ir::IR& operand) {
  if (!take_copy_budget(ir_size_upto(operand, copy_budget_left()))) {
    return fail("comparison: chain too large to expand");
  }
  return operand.clone();
}

std::optional<IROpCode> comparison_opcode(std::string_view text) {
  static constexpr OperatorEntry kComparisons[] = {
      {"<", IROpCode::Lt},     {"<=", IROpCode::Le},     {">", IROpCode::Gt},
      {">=", IROpCode::Ge},    {"==", IROpCode::Eq},     {"!=", IROpCode::Ne},
      {"in", IROpCode::In},    {"not in", IROpCode::NotIn}, {"is", IROpCode::Is},
      {"is not", IROpCode::IsNot},
  };
  for (const auto& e : kComparisons) {
    if (e.token == text) return e.opcode;
  }
  return std::nullopt;
}

}  // namespace operators_impl

IrResult transform_binary_op(TSNode node, std::string_view source, ir::IROpCode opcode) {
  auto kids = named_children(node);
  if (kids.empty()) return ir::IR();
  if (kids.size() == 1) return transform_node(kids[0], source);
  return operators_impl::left_chain(node, source, std::move(kids),
                                    [&](TSNode) -> PResult<ir::IROpCode> { return opcode; });
}

IrResult transform_table_op(TSNode node, std::string_view source, const OperatorEntry* table,
                            std::size_t count) {
  auto kids = named_children(node);
  if (kids.empty()) return ir::IR();
  if (kids.size() == 1) return transform_node(kids[0], source);
  return operators_impl::left_chain(node, source, std::move(kids), [&](TSNode level) {
    return operators_impl::table_opcode(level, source, table, count);
  });
}

IrResult transform_shift(TSNode node, std::string_view source) {
  auto kids = named_children(node);
  if (kids.empty()) return ir::IR();
  if (kids.size() == 1) return transform_node(kids[0], source);
  return operators_impl::left_chain(node, source, std::move(kids), [&](TSNode level) {
    return operators_impl::shift_opcode(level, source);
  });
}

IrResult transform_exponent(TSNode node, std::string_view source) {
  return transform_binary_op(node, source, ir::IROpCode::Pow);
}

IrResult transform_unary(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return ir::IR();
  std::optional<std::string_view> op_text;
  for (const TSNode& c : kids) {
    if (node_kind(c) != NodeKind::k_unary_op) continue;
    op_text = operators_impl::first_token_text(c, source);
    if (op_text) break;
  }
  if (!op_text) {
    for (const TSNode& c : all_children(node)) {
      if (ts_node_is_named(c)) continue;
      const std::string_view t = trim_ws(node_text(c, source));
      if (t.empty() || t == "(" || t == ")") continue;
      op_text = t;
      break;
    }
  }
  std::optional<ir::IROpCode> code;
  if (op_text == "-") code = ir::IROpCode::Neg;
  else if (op_text == "+") code = ir::IROpCode::Pos;
  else if (op_text == "~") code = ir::IROpCode::BNot;
  // Any other prefix leaves the operand as it is.
  if (!code) return transform_node(kids.back(), source);
  BRISEL_TRY(operand, transform_node(kids.back(), source));
  return make_op_at(*code, ir::nodes(std::move(operand)), node);
}

IrResult transform_bool_not(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return ir::IR();
  BRISEL_TRY(operand, transform_node(kids.back(), source));
  return make_op(ir::IROpCode::Not, ir::nodes(std::move(operand)));
}

IrResult transform_comparison(TSNode node, std::string_view source) {
  std::vector<std::string> op_texts;
  ir::Nodes operands;
  // The common comparison: one operator between two operands.
  op_texts.reserve(1);
  operands.reserve(2);
  for (const TSNode& c : all_children(node)) {
    if (!ts_node_is_named(c)) continue;
    const NodeKind k = node_kind(c);
    // A comment is no operand: it would shift every pair after it.
    if (k == NodeKind::k_comment) continue;
    if (k == NodeKind::k_comp_op) {
      std::string joined;
      for (const TSNode& t : all_children(c)) {
        if (ts_node_is_named(t)) continue;
        const std::string_view text = trim_ws(node_text(t, source));
        if (text.empty()) continue;
        if (!joined.empty()) joined.push_back(' ');
        joined.append(text);
      }
      if (!joined.empty()) op_texts.push_back(std::move(joined));
      continue;
    }
    BRISEL_TRY(operand, transform_node(c, source));
    operands.push_back(std::move(operand));
  }
  return build_comparison(std::move(op_texts), std::move(operands), node_start(node),
                          node_end(node));
}

IrResult build_comparison(std::vector<std::string> op_texts, ir::Nodes operands, std::uint64_t start,
                          std::uint64_t end) {
  if (operands.size() < 2 || op_texts.empty()) return fail("comparison: invalid structure");
  if (op_texts.size() == 1) {
    auto code = operators_impl::comparison_opcode(op_texts[0]);
    if (!code) return fail(fmt::format("Unknown comparison operator: {}", op_texts[0]));
    if (operands.size() == 2) return make_op(*code, std::move(operands), start, end);
    return make_op(*code, ir::nodes(std::move(operands[0]), std::move(operands[1])), start, end);
  }
  // A chain: each inner operand goes into the two comparisons it joins, as
  // a deep copy into the first and itself into the second. Operands beyond
  // one more than the operators have no pair. The copies come from the
  // conversion's budget, since a chain nested in a chain's inner operand
  // doubles at every level.
  const std::size_t pairs = std::min(op_texts.size(), operands.size() - 1);
  ir::IR result;
  for (std::size_t k = 0; k < op_texts.size(); ++k) {
    auto code = operators_impl::comparison_opcode(op_texts[k]);
    if (!code) return fail(fmt::format("Unknown comparison operator: {}", op_texts[k]));
    if (k >= pairs) break;
    ir::IR left = std::move(operands[k]);
    ir::IR right;
    if (k + 1 < pairs) {
      BRISEL_TRY(copy, operators_impl::budgeted_copy(operands[k + 1]));
      right = std::move(copy);
    } else {
      right = std::move(operands[k + 1]);
    }
    ir::IR cmp = make_op(*code, ir::nodes(std::move(left), std::move(right)));
    result = k == 0 ? std::move(cmp)
                    : make_op(ir::IROpCode::And, ir::nodes(std::move(result), std::move(cmp)));
  }
  return result;
}

}  // namespace brisel::parser
