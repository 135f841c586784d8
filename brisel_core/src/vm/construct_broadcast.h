// Broadcasts and the ND operations for both compilers (construct_compiler.h).
// Every broadcast form ends in one `Broadcast` instruction whose argument is
// its flags (kBroadcast* in opcode.h); the stack holds the target, then the
// operator (or an ND operation's function), then the operand when the
// operand flag is set.
#pragma once

#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

// The IR operation `Broadcast` (target, operator, operand, is_filter): only
// a Bool true sets the filter; a None operand is not pushed. Never an ND form.
template <ConstructCompiler C>
typename C::Status compile_broadcast_op(C& c, const typename C::Elements& operands) {
  if (operands.size() < 4) {
    if constexpr (C::kFlavor == CompilerFlavor::Standalone)
      return c.fail(ErrorKind::TypeError, "Broadcast requires 4 arguments");
    else
      return c.fail(ErrorKind::TypeError, "Broadcast requires 4 arguments: target, operator, operand, is_filter");
  }
  std::uint32_t flags = c.bool_value(operands[3]).value_or(false) ? kBroadcastFilter : 0;
  BRISEL_TRY_VOID(c.compile_node(operands[0]));
  BRISEL_TRY_VOID(c.compile_node(operands[1]));
  if (!c.is_none(operands[2])) {
    BRISEL_TRY_VOID(c.compile_node(operands[2]));
    flags |= kBroadcastOperand;
  }
  c.core().emit(VMOpCode::Broadcast, flags);
  return {};
}

// A broadcast node: optional target, operator, optional operand, filter.
// Without a target nil stands in its place, so the instruction always finds
// the value it pops. An ND operation as operator folds into the instruction:
// only its operand 0 (the function) is pushed.
template <ConstructCompiler C>
typename C::Status compile_broadcast_node(C& c, const typename C::Input* target, const typename C::Input& op,
                                          const typename C::Input* operand, bool is_filter) {
  if (target)
    BRISEL_TRY_VOID(c.compile_node(*target));
  else
    c.core().load_nil();
  const std::uint32_t filter = is_filter ? kBroadcastFilter : 0;
  const bool nd_recursion = c.is_op(op, ir::IROpCode::NdRecursion);
  if (nd_recursion || c.is_op(op, ir::IROpCode::NdMap)) {
    typename C::Elements nd{};
    BRISEL_TRY_VOID(c.operands(op, nd));
    if (nd.size() >= 1) BRISEL_TRY_VOID(c.compile_node(nd[0]));
    c.core().emit(VMOpCode::Broadcast, (nd_recursion ? kBroadcastNdRecursion : kBroadcastNdMap) + filter);
    return {};
  }
  BRISEL_TRY_VOID(c.compile_node(op));
  std::uint32_t flags = filter;
  if (operand) {
    BRISEL_TRY_VOID(c.compile_node(*operand));
    flags |= kBroadcastOperand;
  }
  c.core().emit(VMOpCode::Broadcast, flags);
  return {};
}

// `NdRecursion` / `NdMap` (data, function): both pushed with argument 0; a
// None function (or a single operand) pushes the data alone with argument 1;
// no operand loads nil.
template <ConstructCompiler C>
typename C::Status compile_nd(C& c, VMOpCode op, const typename C::Elements& operands) {
  if (operands.size() == 0) {
    c.core().load_nil();
    return {};
  }
  BRISEL_TRY_VOID(c.compile_node(operands[0]));
  if (operands.size() == 1 || c.is_none(operands[1])) {
    c.core().emit(op, 1);
    return {};
  }
  BRISEL_TRY_VOID(c.compile_node(operands[1]));
  c.core().emit(op, 0);
  return {};
}

}  // namespace brisel::vm
