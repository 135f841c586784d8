// Attribute, item and slice access for both compilers (construct_compiler.h).
// Attribute names never go on the stack: the instruction carries the name's
// index.
#pragma once

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

namespace construct_detail {

// The standalone compiler checks the operand count up front; the unified
// compiler must not read past the list either and uses the same texts.
template <ConstructCompiler C>
typename C::Status require_operands(C& c, const typename C::Elements& operands, std::string_view name,
                                    std::size_t required) {
  if (operands.size() < required) return fail_arg_count(c, name, required, operands.size());
  return {};
}

template <ConstructCompiler C>
typename C::Status attribute_name(C& c, const typename C::Input& in, std::uint32_t& index) {
  auto name = c.name_of(in);
  if (!name) return c.fail(ErrorKind::TypeError, "expected string");
  index = c.core().name_index(*name);
  return {};
}

}  // namespace construct_detail

// object, GetAttr k.
template <ConstructCompiler C>
typename C::Status compile_get_attr(C& c, const typename C::Elements& operands) {
  BRISEL_TRY_VOID(construct_detail::require_operands(c, operands, "getattr", 2));
  BRISEL_TRY_VOID(c.compile_node(operands[0]));
  std::uint32_t k = 0;
  BRISEL_TRY_VOID(construct_detail::attribute_name(c, operands[1], k));
  c.core().emit(VMOpCode::GetAttr, k);
  return {};
}

// object, value, SetAttr k: the value is evaluated before the name is read.
template <ConstructCompiler C>
typename C::Status compile_set_attr(C& c, const typename C::Elements& operands) {
  BRISEL_TRY_VOID(construct_detail::require_operands(c, operands, "setattr", 3));
  BRISEL_TRY_VOID(c.compile_node(operands[0]));
  BRISEL_TRY_VOID(c.compile_node(operands[2]));
  std::uint32_t k = 0;
  BRISEL_TRY_VOID(construct_detail::attribute_name(c, operands[1], k));
  c.core().emit(VMOpCode::SetAttr, k);
  return {};
}

// object, key, GetItem 0. The standalone compiler reads a literal slice key
// in one instruction: object, start, stop, step, GetItem 1 (`slice_bounds`
// gives the three bounds of an IR Slice node, or nothing for another key).
template <ConstructCompiler C, class SliceBounds>
typename C::Status compile_get_item(C& c, const typename C::Elements& operands, SliceBounds&& slice_bounds) {
  BRISEL_TRY_VOID(construct_detail::require_operands(c, operands, "getitem", 2));
  BRISEL_TRY_VOID(c.compile_node(operands[0]));
  if constexpr (C::kFlavor == CompilerFlavor::Standalone) {
    if (auto bounds = slice_bounds(operands[1])) {
      for (const auto* bound : *bounds) BRISEL_TRY_VOID(c.compile_node(*bound));
      c.core().emit(VMOpCode::GetItem, 1);
      return {};
    }
  }
  BRISEL_TRY_VOID(c.compile_node(operands[1]));
  c.core().emit(VMOpCode::GetItem, 0);
  return {};
}

// object, key, value, SetItem 0 (a slice key is built with BuildSlice).
template <ConstructCompiler C>
typename C::Status compile_set_item(C& c, const typename C::Elements& operands) {
  BRISEL_TRY_VOID(construct_detail::require_operands(c, operands, "setitem", 3));
  for (std::size_t i = 0; i < 3; ++i) BRISEL_TRY_VOID(c.compile_node(operands[i]));
  c.core().emit(VMOpCode::SetItem, 0);
  return {};
}

// Every operand, BuildSlice n (any n; the VM rejects counts it cannot use).
template <ConstructCompiler C>
typename C::Status compile_slice(C& c, const typename C::Elements& operands) {
  for (std::size_t i = 0; i < operands.size(); ++i) BRISEL_TRY_VOID(c.compile_node(operands[i]));
  c.core().emit(VMOpCode::BuildSlice, static_cast<std::uint32_t>(operands.size()));
  return {};
}

}  // namespace brisel::vm
