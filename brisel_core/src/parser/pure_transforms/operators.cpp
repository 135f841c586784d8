#include "brisel_core/src/parser/pure_transforms/operators.h"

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

// Builds opcode[first named child, last named child] at the node's span;
// with fewer than two named children gives None or the one child's IR.
IrResult binary_from_ends(TSNode node, std::string_view source, const std::vector<TSNode>& kids,
                          IROpCode opcode) {
  BRISEL_TRY(left, transform_node(kids.front(), source));
  BRISEL_TRY(right, transform_node(kids.back(), source));
  return make_op_at(opcode, ir::nodes(std::move(left), std::move(right)), node);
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
  const auto kids = named_children(node);
  if (kids.empty()) return ir::IR();
  if (kids.size() == 1) return transform_node(kids[0], source);
  return operators_impl::binary_from_ends(node, source, kids, opcode);
}

IrResult transform_table_op(TSNode node, std::string_view source, const OperatorEntry* table,
                            std::size_t count) {
  const auto kids = named_children(node);
  if (kids.empty()) return ir::IR();
  if (kids.size() == 1) return transform_node(kids[0], source);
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
    if (table[i].token == op_text) {
      return operators_impl::binary_from_ends(node, source, kids, table[i].opcode);
    }
  }
  return fail(fmt::format("Unknown operator: {}", op_text));
}

IrResult transform_shift(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return ir::IR();
  if (kids.size() == 1) return transform_node(kids[0], source);
  std::string_view op_text;
  for (const TSNode& c : all_children(node)) {
    if (node_kind(c) != NodeKind::k_shift_op) continue;
    if (auto t = operators_impl::first_token_text(c, source)) {
      op_text = *t;
      break;
    }
  }
  ir::IROpCode code;
  if (op_text == "<<") code = ir::IROpCode::LShift;
  else if (op_text == ">>") code = ir::IROpCode::RShift;
  else return fail(fmt::format("Unknown shift operator: {}", op_text));
  return operators_impl::binary_from_ends(node, source, kids, code);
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
  return build_comparison(std::move(op_texts), std::move(operands), ts_node_start_byte(node),
                          ts_node_end_byte(node));
}

IrResult build_comparison(std::vector<std::string> op_texts, ir::Nodes operands, std::uint64_t start,
                          std::uint64_t end) {
  if (operands.size() < 2 || op_texts.empty()) return fail("comparison: invalid structure");
  if (op_texts.size() == 1) {
    auto code = operators_impl::comparison_opcode(op_texts[0]);
    if (!code) return fail(fmt::format("Unknown comparison operator: {}", op_texts[0]));
    return make_op(*code, ir::nodes(std::move(operands[0]), std::move(operands[1])), start, end);
  }
  // A chain: each inner operand is copied into the two comparisons it
  // joins. Operands beyond one more than the operators have no pair.
  ir::IR result;
  for (std::size_t k = 0; k < op_texts.size(); ++k) {
    auto code = operators_impl::comparison_opcode(op_texts[k]);
    if (!code) return fail(fmt::format("Unknown comparison operator: {}", op_texts[k]));
    if (k + 1 >= operands.size()) break;
    ir::IR cmp = make_op(*code, ir::nodes(operands[k].clone(), operands[k + 1].clone()));
    result = k == 0 ? std::move(cmp)
                    : make_op(ir::IROpCode::And, ir::nodes(std::move(result), std::move(cmp)));
  }
  return result;
}

}  // namespace brisel::parser
