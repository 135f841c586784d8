// Operators: binary and unary operations, and the short-circuit `And`, `Or`
// and `NullCoalesce`, for both compilers (construct_compiler.h).
#pragma once

#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

// The two operands of a two-operand operation: operands 0 and 1, or the
// elements 0 and 1 of a single sequence operand (kept alive in `storage`).
template <ConstructCompiler C>
struct OperandPair {
  typename C::Elements storage{};
  const typename C::Input* left = nullptr;
  const typename C::Input* right = nullptr;
};

namespace construct_detail {

// The unified compiler's rule for all two-operand routines, and the
// standalone compiler's for `compile_binary`: two or more operands give
// operands 0 and 1 (further ones are ignored); one operand must be a sequence
// holding them. `invalid` is the failure for a single non-sequence operand.
template <ConstructCompiler C>
typename C::Status pair_from_operands(C& c, const typename C::Elements& operands, OperandPair<C>& out,
                                      std::string_view none, std::string_view invalid) {
  if (operands.size() == 0) return c.fail(ErrorKind::ValueError, std::string(none));
  if (operands.size() >= 2) {
    out.left = &operands[0];
    out.right = &operands[1];
    return {};
  }
  if (!c.is_sequence(operands[0])) return c.fail(ErrorKind::ValueError, std::string(invalid));
  BRISEL_TRY_VOID(c.elements(operands[0], out.storage));
  if (out.storage.size() < 2) {
    if constexpr (C::kFlavor == CompilerFlavor::Standalone) return c.fail(ErrorKind::ValueError, std::string(invalid));
    else return c.missing_element(operands[0], out.storage.size());
  }
  out.left = &out.storage[0];
  out.right = &out.storage[1];
  return {};
}

// The short-circuit operations. The standalone compiler takes exactly two
// operands, or exactly one sequence of exactly two; the unified compiler
// follows the binary rule.
template <ConstructCompiler C>
typename C::Status short_circuit_pair(C& c, const typename C::Elements& operands, OperandPair<C>& out,
                                      std::string_view op_name) {
  if constexpr (C::kFlavor == CompilerFlavor::Standalone) {
    auto bad = [&] { return c.fail(ErrorKind::ValueError, "requires 2 operands"); };
    if (operands.size() == 2) {
      out.left = &operands[0];
      out.right = &operands[1];
      return {};
    }
    if (operands.size() != 1 || !c.is_sequence(operands[0])) return bad();
    BRISEL_TRY_VOID(c.elements(operands[0], out.storage));
    if (out.storage.size() != 2) return bad();
    out.left = &out.storage[0];
    out.right = &out.storage[1];
    return {};
  } else {
    const std::string text = std::string(op_name) + " requires 2 operands";
    return pair_from_operands(c, operands, out, text, text);
  }
}

// left [ToBool], jump, right [ToBool], with the jump patched past the end.
template <ConstructCompiler C>
typename C::Status emit_short_circuit(C& c, const OperandPair<C>& pair, VMOpCode jump, bool to_bool) {
  BRISEL_TRY_VOID(c.compile_node(*pair.left));
  if (to_bool) c.core().emit(VMOpCode::ToBool);
  const std::uint32_t j = c.core().emit(jump, 0);
  BRISEL_TRY_VOID(c.compile_node(*pair.right));
  if (to_bool) c.core().emit(VMOpCode::ToBool);
  c.core().patch(j, c.core().len());
  return {};
}

}  // namespace construct_detail

// left, right, `op`.
template <ConstructCompiler C>
typename C::Status compile_binary(C& c, VMOpCode op, const typename C::Elements& operands) {
  OperandPair<C> pair;
  BRISEL_TRY_VOID(construct_detail::pair_from_operands(c, operands, pair, "Binary op requires 2 args",
                                                       "Invalid binary args"));
  BRISEL_TRY_VOID(c.compile_node(*pair.left));
  BRISEL_TRY_VOID(c.compile_node(*pair.right));
  c.core().emit(op);
  return {};
}

// The operand (only operand 0), `op`.
template <ConstructCompiler C>
typename C::Status compile_unary(C& c, VMOpCode op, const typename C::Elements& operands) {
  if (operands.size() == 0) return c.fail(ErrorKind::ValueError, "Unary op requires 1 arg");
  BRISEL_TRY_VOID(c.compile_node(operands[0]));
  c.core().emit(op);
  return {};
}

// Always a Bool: false when the left operand is falsy, else the right's truth.
template <ConstructCompiler C>
typename C::Status compile_and(C& c, const typename C::Elements& operands) {
  OperandPair<C> pair;
  BRISEL_TRY_VOID(construct_detail::short_circuit_pair(c, operands, pair, "And"));
  return construct_detail::emit_short_circuit(c, pair, VMOpCode::JumpIfFalseOrPop, true);
}

template <ConstructCompiler C>
typename C::Status compile_or(C& c, const typename C::Elements& operands) {
  OperandPair<C> pair;
  BRISEL_TRY_VOID(construct_detail::short_circuit_pair(c, operands, pair, "Or"));
  return construct_detail::emit_short_circuit(c, pair, VMOpCode::JumpIfTrueOrPop, true);
}

// The left value unless it is nil.
template <ConstructCompiler C>
typename C::Status compile_null_coalesce(C& c, const typename C::Elements& operands) {
  OperandPair<C> pair;
  BRISEL_TRY_VOID(construct_detail::short_circuit_pair(c, operands, pair, "NullCoalesce"));
  return construct_detail::emit_short_circuit(c, pair, VMOpCode::JumpIfNotNoneOrPop, false);
}

}  // namespace brisel::vm
