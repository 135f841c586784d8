/*
 * Computes operations whose operands are all literals and puts the resulting literal in their
 * place. constant_folding works bottom up, so a folded child can make its parent foldable;
 * folded_value checks the operands and hands them to fold_unary or fold_binary. An empty optional
 * means that the operation stays in the tree, as on integer overflow, a zero divisor or a text
 * over the size limit. folds runs the same computation and drops the result, so its answer matches
 * the rewrite.
 */
#include "brisel_core/src/semantic/passes/constant_folding.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brisel_core/src/arith/arith.h"

namespace brisel::semantic::passes {

namespace fold_impl {

using ir::IR;
using ir::IROpCode;

constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
// With Int operands 2 ** 20 is folded, while 2 ** 21 stays an operation although it would fit in
// 64 bits.
constexpr std::int64_t kMaxPowExponent = 20;

// An Int or Float operand.
struct Number {
  // Says which of i and f holds the value; the other keeps its zero.
  bool is_float = false;
  std::int64_t i = 0;
  double f = 0.0;
  double as_double() const { return is_float ? f : static_cast<double>(i); }
  bool is_zero() const { return is_float ? f == 0.0 : i == 0; }
};

// A Bool gives nothing here, so True + 1 is not folded as arithmetic.
std::optional<Number> number_of(const IR& node) {
  if (const auto* i = node.as<ir::Int>()) return Number{false, i->value, 0.0};
  if (const auto* f = node.as<ir::Float>()) return Number{true, 0, f->value};
  return std::nullopt;
}

IR int_literal(std::int64_t v) { return IR(ir::Int{v}); }
IR float_literal(double v) { return IR(ir::Float{v}); }
IR bool_literal(bool v) { return IR(ir::Bool{v}); }

std::optional<IR> text_literal(std::string text) {
  if (text.size() > kMaxFoldedTextBytes) return std::nullopt;
  return IR(ir::String{std::move(text)});
}

std::optional<IR> repeat_text(const std::string& text, std::int64_t count) {
  if (count < 0) return std::nullopt;
  // Settles the empty text before the division below, where its size would be a zero divisor.
  if (text.empty() || count == 0) return IR(ir::String{});
  // Dividing the limit avoids a product that could overflow. If the limit were 10 and the text had
  // 3 bytes, 10 / 3 is 3: three copies (9 bytes) pass, four (12) do not.
  if (static_cast<std::uint64_t>(count) > kMaxFoldedTextBytes / text.size()) return std::nullopt;
  std::string out;
  out.reserve(text.size() * static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) out += text;
  return IR(ir::String{std::move(out)});
}

// The exact power for 0 <= b <= kMaxPowExponent, or nothing when a step
// leaves 64 bits.
std::optional<std::int64_t> int_power(std::int64_t base, std::int64_t exponent) {
  std::int64_t result = 1;
  // Squares the base from one exponent bit to the next and multiplies it in where the bit is set:
  // 3 ** 5 takes 3, squares the base to 9 and 81, and ends at 3 * 81 = 243.
  while (exponent > 0) {
    if (exponent & 1) {
      if (__builtin_mul_overflow(result, base, &result)) return std::nullopt;
    }
    exponent >>= 1;
    // No squaring after the last bit: for 10 ** 16 it would compute 10 ** 32, overflow, and reject
    // a result that fits.
    if (exponent > 0 && __builtin_mul_overflow(base, base, &base)) return std::nullopt;
  }
  return result;
}

// -1, 0 or 1; nothing for pairs that do not fold (NaN, mixed kinds).
std::optional<int> compare(const IR& a, const IR& b) {
  auto order = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  const auto na = number_of(a);
  const auto nb = number_of(b);
  if (na && nb) {
    if (!na->is_float && !nb->is_float) return order(na->i, nb->i);
    const double x = na->as_double();
    const double y = nb->as_double();
    // Both x < y and y < x are false for NaN, so order would report it as equal.
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return order(x, y);
  }
  const auto* sa = a.as<ir::String>();
  const auto* sb = b.as<ir::String>();
  if (sa && sb) {
    const int c = std::string_view(sa->value).compare(sb->value);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const auto* ba = a.as<ir::Bool>();
  const auto* bb = b.as<ir::Bool>();
  if (ba && bb) return order(static_cast<int>(ba->value), static_cast<int>(bb->value));
  return std::nullopt;
}

std::optional<IR> fold_comparison(IROpCode code, const IR& a, const IR& b) {
  const auto c = compare(a, b);
  if (!c) return std::nullopt;
  switch (code) {
    case IROpCode::Eq: return bool_literal(*c == 0);
    case IROpCode::Ne: return bool_literal(*c != 0);
    case IROpCode::Lt: return bool_literal(*c < 0);
    case IROpCode::Le: return bool_literal(*c <= 0);
    case IROpCode::Gt: return bool_literal(*c > 0);
    case IROpCode::Ge: return bool_literal(*c >= 0);
    default: return std::nullopt;
  }
}

std::optional<IR> fold_arithmetic(IROpCode code, const Number& a, const Number& b) {
  const bool ints = !a.is_float && !b.is_float;
  std::int64_t r = 0;
  switch (code) {
    case IROpCode::Add:
      if (!ints) return float_literal(a.as_double() + b.as_double());
      if (__builtin_add_overflow(a.i, b.i, &r)) return std::nullopt;
      return int_literal(r);
    case IROpCode::Sub:
      if (!ints) return float_literal(a.as_double() - b.as_double());
      if (__builtin_sub_overflow(a.i, b.i, &r)) return std::nullopt;
      return int_literal(r);
    case IROpCode::Mul:
      if (!ints) return float_literal(a.as_double() * b.as_double());
      if (__builtin_mul_overflow(a.i, b.i, &r)) return std::nullopt;
      return int_literal(r);
    case IROpCode::Div:
    case IROpCode::TrueDiv:
      if (b.is_zero()) return std::nullopt;
      // Two Ints give a Float as well: 4 / 2 folds to 2.0.
      return float_literal(a.as_double() / b.as_double());
    case IROpCode::FloorDiv: {
      if (b.is_zero()) return std::nullopt;
      if (!ints) return float_literal(arith::py_float_floordiv(a.as_double(), b.as_double()));
      // The quotient, 2 to the power 63, does not fit in 64 bits, and the C++ division would be
      // undefined.
      if (a.i == kMinInt && b.i == -1) return std::nullopt;
      std::int64_t q = a.i / b.i;
      const std::int64_t rem = a.i % b.i;
      // C++ truncates toward zero, so the quotient drops by one when the division is inexact and
      // the signs differ: -7 // 2 gives q = -3 and rem = -1, then -4.
      if (rem != 0 && ((rem < 0) != (b.i < 0))) --q;
      return int_literal(q);
    }
    case IROpCode::Mod: {
      if (b.is_zero()) return std::nullopt;
      if (!ints) return float_literal(arith::py_float_mod(a.as_double(), b.as_double()));
      // The remainder would be 0, but this % is undefined in C++ because the matching quotient
      // overflows.
      if (a.i == kMinInt && b.i == -1) return std::nullopt;
      std::int64_t rem = a.i % b.i;
      // Gives the remainder the sign of the divisor, in step with FloorDiv: -7 % 2 goes from -1 to
      // 1, and 7 % -2 from 1 to -1.
      if (rem != 0 && ((rem < 0) != (b.i < 0))) rem += b.i;
      return int_literal(rem);
    }
    case IROpCode::Pow: {
      if (!ints || b.i < 0) return float_literal(std::pow(a.as_double(), b.as_double()));
      if (b.i > kMaxPowExponent) return std::nullopt;
      const auto p = int_power(a.i, b.i);
      if (!p) return std::nullopt;
      return int_literal(*p);
    }
    default:
      return std::nullopt;
  }
}

std::optional<IR> fold_bitwise(IROpCode code, std::int64_t a, std::int64_t b) {
  switch (code) {
    case IROpCode::BAnd: return int_literal(a & b);
    case IROpCode::BOr: return int_literal(a | b);
    case IROpCode::BXor: return int_literal(a ^ b);
    case IROpCode::LShift: {
      if (b < 0 || b > 63) return std::nullopt;
      const auto shifted = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << b);
      // Shifting back must restore a, or bits were lost: 1 << 63 becomes the smallest Int, comes
      // back as -1 and is not folded, whereas -1 << 63 comes back as -1 and is.
      if ((shifted >> b) != a) return std::nullopt;
      return int_literal(shifted);
    }
    case IROpCode::RShift:
      // A C++ shift of a 64-bit value by a negative count or by 64 and more is undefined. In range
      // the sign is kept: -5 >> 1 is -3.
      if (b < 0 || b > 63) return std::nullopt;
      return int_literal(a >> b);
    default:
      return std::nullopt;
  }
}

std::optional<IR> fold_binary(IROpCode code, const IR& a, const IR& b) {
  switch (code) {
    case IROpCode::Eq: case IROpCode::Ne: case IROpCode::Lt:
    case IROpCode::Le: case IROpCode::Gt: case IROpCode::Ge:
      return fold_comparison(code, a, b);
    case IROpCode::And:
    case IROpCode::Or: {
      const auto ta = literal_truthiness(a);
      const auto tb = literal_truthiness(b);
      if (!ta || !tb) return std::nullopt;
      return bool_literal(code == IROpCode::And ? (*ta && *tb) : (*ta || *tb));
    }
    case IROpCode::BAnd: case IROpCode::BOr: case IROpCode::BXor:
    case IROpCode::LShift: case IROpCode::RShift: {
      const auto* ia = a.as<ir::Int>();
      const auto* ib = b.as<ir::Int>();
      if (!ia || !ib) return std::nullopt;
      return fold_bitwise(code, ia->value, ib->value);
    }
    case IROpCode::Add:
    case IROpCode::Mul: {
      const auto* sa = a.as<ir::String>();
      const auto* sb = b.as<ir::String>();
      if (code == IROpCode::Add && sa && sb) return text_literal(sa->value + sb->value);
      if (code == IROpCode::Mul && sa && b.is<ir::Int>()) return repeat_text(sa->value, b.get<ir::Int>().value);
      if (code == IROpCode::Mul && sb && a.is<ir::Int>()) return repeat_text(sb->value, a.get<ir::Int>().value);
      // Pairs without a text rule go on to the number path below, which folds two numbers and
      // returns nothing for the rest.
      break;
    }
    default:
      break;
  }
  const auto na = number_of(a);
  const auto nb = number_of(b);
  if (!na || !nb) return std::nullopt;
  return fold_arithmetic(code, *na, *nb);
}

std::optional<IR> fold_unary(IROpCode code, const IR& a) {
  switch (code) {
    case IROpCode::Neg:
      if (const auto* f = a.as<ir::Float>()) return float_literal(-f->value);
      if (const auto* i = a.as<ir::Int>()) {
        // The smallest Int has no positive counterpart in 64 bits, so negating it would overflow.
        if (i->value == kMinInt) return std::nullopt;
        return int_literal(-i->value);
      }
      return std::nullopt;
    case IROpCode::Pos:
      return ir::ir_clone(a);
    case IROpCode::Not: {
      const auto t = literal_truthiness(a);
      if (!t) return std::nullopt;
      return bool_literal(!*t);
    }
    case IROpCode::BNot:
      if (const auto* i = a.as<ir::Int>()) return int_literal(~i->value);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool is_unary(IROpCode code) {
  return code == IROpCode::Neg || code == IROpCode::Pos || code == IROpCode::Not || code == IROpCode::BNot;
}

// The literal an operation of literal operands folds to, or nothing.
std::optional<IR> folded_value(const IR& node) {
  const auto* op = node.as<ir::Op>();
  if (!op) return std::nullopt;
  // An Op without operands passes this loop and is turned away by the operand counts below.
  for (const IR& arg : op->args) {
    if (!is_literal(arg)) return std::nullopt;
  }
  if (is_unary(op->opcode)) {
    if (op->args.size() == 1) return fold_unary(op->opcode, op->args[0]);
  } else if (op->args.size() == 2) {
    return fold_binary(op->opcode, op->args[0], op->args[1]);
  }
  return std::nullopt;
}

bool folds(const IR& node) { return folded_value(node).has_value(); }

IR fold_node(IR node) {
  std::optional<IR> folded = folded_value(node);
  if (!folded) return node;
  return std::move(*folded);
}

std::string_view name() { return "constant_folding"; }

}  // namespace fold_impl

ir::IR constant_folding(ir::IR tree) {
  // (1 + 2) * 3 first becomes 3 * 3 and then 9. If an inner operation stays, its parent has an
  // operand that is no literal and stays too.
  return fold_impl::fold_node(
      map_ir_children(std::move(tree), [](ir::IR child) { return constant_folding(std::move(child)); }));
}

const OptimizationPass kConstantFolding{fold_impl::name, constant_folding, fold_impl::folds, kind_bit(ir::Kind::Op)};

}  // namespace brisel::semantic::passes
