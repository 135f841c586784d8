/*
 * Rewrites tests whose outcome can be read from their own operands. blunt_code handles the
 * children first and then gives the node to blunt_node, which flips, decides or prunes it, or
 * returns it unchanged. blunts tells beforehand whether blunt_node would act: both use
 * decide_logic, but if_decided repeats the tests of blunt_if, so a change to a case must be made
 * on both sides.
 */
#include "brisel_core/src/semantic/passes/blunt_code.h"

#include <optional>

namespace brisel::semantic::passes {

namespace blunt_impl {

using ir::IR;
using ir::IROpCode;

// A literal or a Ref.
bool is_simple_operand(const IR& node) { return is_literal(node) || node.is<ir::Ref>(); }

// `negated` is Not(x) with x simple and equal to `other`.
bool negates(const IR& negated, const IR& other) {
  const auto* op = negated.as<ir::Op>();
  if (!op || op->opcode != IROpCode::Not || op->args.empty()) return false;
  const IR& inner = op->args[0];
  // Accepting only literals and Refs keeps out operands such as calls, whose two evaluations may
  // differ or have effects.
  return is_simple_operand(inner) && ir::ir_eq(inner, other);
}

// And / Or decided by their first two operands, or nothing.
std::optional<bool> decide_logic(const ir::Op& op) {
  if (op.args.size() < 2) return std::nullopt;
  const bool is_and = op.opcode == IROpCode::And;
  const IR& a = op.args[0];
  const IR& b = op.args[1];
  const auto* ba = a.as<ir::Bool>();
  const auto* bb = b.as<ir::Bool>();
  if (ba && bb) return is_and ? (ba->value && bb->value) : (ba->value || bb->value);
  // Either order counts, since a may be the negation of b or b that of a. And gives false, Or
  // gives true.
  if (negates(a, b) || negates(b, a)) return !is_and;
  return std::nullopt;
}

// The rewritten OpIf, or nothing when the first condition is undecided or
// the shape is another.
std::optional<IR> blunt_if(ir::Op& op) {
  if (op.args.empty()) return std::nullopt;
  ir::Nodes* branches = nullptr;
  if (auto* l = op.args[0].as<ir::List>()) branches = &l->items;
  else if (auto* t = op.args[0].as<ir::Tuple>()) branches = &t->items;
  if (!branches || branches->empty()) return std::nullopt;
  auto* first = (*branches)[0].as<ir::Tuple>();
  if (!first || first->items.size() < 2) return std::nullopt;
  const std::optional<bool> truth = literal_truthiness(first->items[0]);
  // Nothing has been moved out of op up to here, so an undecided chain goes back to the caller
  // intact.
  if (!truth) return std::nullopt;
  if (*truth) return std::move(first->items[1]);
  if (branches->size() == 1) {
    if (op.args.size() < 2) return IR(ir::None{});
    return std::move(op.args[1]);
  }
  // Only the first branch goes: [(false, a), (false, b)] with else part c leaves an OpIf of
  // (false, b) and c, which this call does not look at again.
  ir::Nodes rest;
  rest.reserve(branches->size() - 1);
  for (std::size_t i = 1; i < branches->size(); ++i) rest.push_back(std::move((*branches)[i]));
  ir::Nodes args;
  args.push_back(IR(ir::Tuple{std::move(rest)}));
  if (op.args.size() > 1) args.push_back(std::move(op.args[1]));
  return IR(ir::Op(IROpCode::OpIf, std::move(args)));
}

// Repeats the shape checks of blunt_if on a const node, because blunt_if moves parts out of its
// argument.
bool if_decided(const ir::Op& op) {
  if (op.args.empty()) return false;
  const ir::Nodes* branches = nullptr;
  if (const auto* l = op.args[0].as<ir::List>()) branches = &l->items;
  else if (const auto* t = op.args[0].as<ir::Tuple>()) branches = &t->items;
  if (!branches || branches->empty()) return false;
  const auto* first = (*branches)[0].as<ir::Tuple>();
  return first && first->items.size() >= 2 && literal_truthiness(first->items[0]).has_value();
}

// Whether blunt_node would rewrite `node` (the cases of blunt_node and
// blunt_if, without touching it).
bool blunts(const IR& node) {
  const auto* op = node.as<ir::Op>();
  if (!op) return false;
  switch (op->opcode) {
    case IROpCode::Not: {
      if (op->args.empty()) return false;
      const auto* inner = op->args[0].as<ir::Op>();
      return inner && (inner->opcode == IROpCode::Eq || inner->opcode == IROpCode::Ne);
    }
    case IROpCode::And:
    case IROpCode::Or:
      return decide_logic(*op).has_value();
    case IROpCode::OpIf:
      return if_decided(*op);
    default:
      return false;
  }
}

IR blunt_node(IR node) {
  auto* op = node.as<ir::Op>();
  if (!op) return node;
  switch (op->opcode) {
    case IROpCode::Not: {
      if (op->args.empty()) return node;
      auto* inner = op->args[0].as<ir::Op>();
      if (!inner || (inner->opcode != IROpCode::Eq && inner->opcode != IROpCode::Ne)) return node;
      // The test is changed in place and then moved out of the Not that held it. Ordering tests
      // have no such twin: with NaN both a < b and a >= b are false, so one is not the negation of
      // the other.
      inner->opcode = inner->opcode == IROpCode::Eq ? IROpCode::Ne : IROpCode::Eq;
      return std::move(op->args[0]);
    }
    case IROpCode::And:
    case IROpCode::Or: {
      if (auto decided = decide_logic(*op)) return IR(ir::Bool{*decided});
      return node;
    }
    case IROpCode::OpIf: {
      if (auto rewritten = blunt_if(*op)) return std::move(*rewritten);
      return node;
    }
    default:
      return node;
  }
}

std::string_view name() { return "blunt_code"; }

}  // namespace blunt_impl

ir::IR blunt_code(ir::IR tree) {
  // Inner results feed outer ones: in not (not (a == b)) the inner Not becomes a != b, and the
  // outer one turns that into a == b.
  return blunt_impl::blunt_node(
      map_ir_children(std::move(tree), [](ir::IR child) { return blunt_code(std::move(child)); }));
}

const OptimizationPass kBluntCode{blunt_impl::name, blunt_code, blunt_impl::blunts, kind_bit(ir::Kind::Op)};

}  // namespace brisel::semantic::passes
