// Conditionals, blocks and statement sequences for both compilers
// (construct_compiler.h). Both are expressions: an if chain leaves the value
// of the branch taken (nil without one), a block the value of its last
// statement (nil when empty).
#pragma once

#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

// SetAttr and SetItem leave no value, nor do the struct, trait, enum and union
// definitions (MakeStruct, MakeTrait, MakeEnum and MakeUnion push nothing) and
// function definitions (the function is stored); every other statement leaves
// one. Statement sequences emit no PopTop after these.
template <ConstructCompiler C>
bool leaves_no_value(C& c, const typename C::Input& statement) {
  using O = ir::IROpCode;
  return c.is_op(statement, O::SetAttr) || c.is_op(statement, O::SetItem) || c.is_op(statement, O::OpStruct) ||
         c.is_op(statement, O::TraitDef) || c.is_op(statement, O::EnumDef) || c.is_op(statement, O::UnionDef) ||
         c.is_op(statement, O::FnDef);
}

// The statements in order, leaving the last one's value: PopTop after every
// other statement that leaves one, nil after a last one that does not; nil
// for no statement.
template <ConstructCompiler C>
typename C::Status compile_statements(C& c, const typename C::Elements& statements) {
  if (statements.size() == 0) {
    c.core().load_nil();
    return {};
  }
  for (std::size_t k = 0; k < statements.size(); ++k) {
    const bool no_value = leaves_no_value(c, statements[k]);
    BRISEL_TRY_VOID(c.compile_node(statements[k]));
    const bool last = k + 1 == statements.size();
    if (!last && !no_value) c.core().emit(VMOpCode::PopTop);
    if (last && no_value) c.core().load_nil();
  }
  return {};
}

// A branch body leaves exactly one value; a block body is inlined (no scope).
template <ConstructCompiler C>
typename C::Status compile_branch_body(C& c, const typename C::Input& body) {
  if (c.is_op(body, ir::IROpCode::OpBlock)) {
    typename C::Elements statements{};
    BRISEL_TRY_VOID(c.operands(body, statements));
    return compile_statements(c, statements);
  }
  const bool no_value = leaves_no_value(c, body);
  BRISEL_TRY_VOID(c.compile_node(body));
  if (no_value) c.core().load_nil();
  return {};
}

// C1, JumpIfFalse N1, B1, Jump E, N1: C2, ..., else body or nil, E:.
template <ConstructCompiler C>
typename C::Status compile_if(C& c, const typename C::Elements& operands) {
  if (operands.size() == 0) return fail_arg_count(c, "if", 1, 0);
  auto& core = c.core();
  std::vector<std::uint32_t> end_jumps;
  if (c.is_sequence(operands[0])) {
    typename C::Elements branches{};
    BRISEL_TRY_VOID(c.elements(operands[0], branches));
    for (std::size_t i = 0; i < branches.size(); ++i) {
      if (!c.is_sequence(branches[i])) continue;
      typename C::Elements pair{};
      BRISEL_TRY_VOID(c.elements(branches[i], pair));
      if (pair.size() != 2) continue;
      BRISEL_TRY_VOID(c.compile_node(pair[0]));
      const std::uint32_t j = core.emit(VMOpCode::JumpIfFalse, 0);
      BRISEL_TRY_VOID(compile_branch_body(c, pair[1]));
      end_jumps.push_back(core.emit(VMOpCode::Jump, 0));
      core.patch(j, core.len());
    }
  }
  if (operands.size() >= 2)
    BRISEL_TRY_VOID(compile_branch_body(c, operands[1]));
  else
    core.load_nil();
  for (auto j : end_jumps) core.patch(j, core.len());
  return {};
}

// A scope: PushBlock, the statements, PopBlock; at module level the names it
// introduces also leave the module scope. An empty block is nil alone.
template <ConstructCompiler C>
typename C::Status compile_block(C& c, const typename C::Elements& statements) {
  auto& core = c.core();
  if (statements.size() == 0) {
    core.load_nil();
    return {};
  }
  const bool module_level = core.depth == 0;
  const auto arg = pack_push_block(core.varnames().size(), module_level);
  if (!arg) return c.fail(ErrorKind::SyntaxError, "too many local names for a block");
  core.emit(VMOpCode::PushBlock, *arg);
  core.closure_lists.emplace_back();
  BRISEL_TRY_VOID(compile_statements(c, statements));
  core.closure_lists.pop_back();
  core.emit(VMOpCode::PopBlock, module_level ? 1 : 0);
  return {};
}

}  // namespace brisel::vm
