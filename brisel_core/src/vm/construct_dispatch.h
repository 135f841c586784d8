// The operation dispatcher both compilers share (construct_compiler.h): one
// IR operation over its operands goes to its construct routine.
//
// Where the two compilers part, the compiler type brings the piece:
//   - `c.slice_bounds(key)`: the three bounds of a literal slice key for the
//     one-instruction slice read, or nothing (the unified compiler always
//     compiles the key as a value of its own);
//   - `c.compile_check_return(operands)`: the call and the check of its
//     result, since the two read the annotation text differently;
//   - the operations neither takes fail with NotImplemented, the text naming
//     the compiler by its flavour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brisel_core/src/ir/opcode.h"
#include "brisel_core/src/vm/construct_access.h"
#include "brisel_core/src/vm/construct_broadcast.h"
#include "brisel_core/src/vm/construct_calls.h"
#include "brisel_core/src/vm/construct_collections.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/construct_control.h"
#include "brisel_core/src/vm/construct_definitions.h"
#include "brisel_core/src/vm/construct_exceptions.h"
#include "brisel_core/src/vm/construct_functions.h"
#include "brisel_core/src/vm/construct_loops.h"
#include "brisel_core/src/vm/construct_operators.h"
#include "brisel_core/src/vm/construct_patterns.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

namespace dispatch_detail {

// The operators 1..21 carry the same numbers in the IR and in the VM.
constexpr VMOpCode same_number(ir::IROpCode op) { return static_cast<VMOpCode>(static_cast<std::uint8_t>(op)); }
static_assert(same_number(ir::IROpCode::RShift) == VMOpCode::RShift &&
              same_number(ir::IROpCode::BNot) == VMOpCode::BNot);

// The typed arithmetic keeps its order: AddInt 73..DivFloat 79 become 101..107.
constexpr VMOpCode typed_arith(ir::IROpCode op) {
  return static_cast<VMOpCode>(static_cast<unsigned>(VMOpCode::AddInt) + static_cast<unsigned>(op) -
                               static_cast<unsigned>(ir::IROpCode::AddInt));
}
static_assert(typed_arith(ir::IROpCode::DivFloat) == VMOpCode::DivFloat);

// Whether a pragma's directive is one the run applies (ND settings), by its
// lower-cased text as the analyser compares directives.
inline bool is_run_pragma(const std::optional<std::string>& directive) {
  if (!directive) return false;
  std::string lower = *directive;
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return lower == "nd_mode" || lower == "nd_workers" || lower == "nd_batch_size";
}

}  // namespace dispatch_detail

template <ConstructCompiler C, class Keywords>
typename C::Status dispatch_operation(C& c, ir::IROpCode opcode, const typename C::Elements& args,
                                      const Keywords& kwargs, bool tail) {
  using O = ir::IROpCode;
  using dispatch_detail::same_number;
  using dispatch_detail::typed_arith;
  auto& core = c.core();
  auto slice_bounds = [&c](const typename C::Input& key) { return c.slice_bounds(key); };
  switch (opcode) {
    case O::Add: case O::Sub: case O::Mul: case O::FloorDiv: case O::Mod: case O::Pow:
    case O::Eq: case O::Ne: case O::Lt: case O::Le: case O::Gt: case O::Ge:
    case O::BAnd: case O::BOr: case O::BXor: case O::LShift: case O::RShift:
      return compile_binary(c, same_number(opcode), args);
    case O::Neg: case O::Pos: case O::Not: case O::BNot:
      return compile_unary(c, same_number(opcode), args);
    case O::Div:
    case O::TrueDiv:
      return compile_binary(c, VMOpCode::Div, args);
    case O::In: return compile_binary(c, VMOpCode::In, args);
    case O::NotIn: return compile_binary(c, VMOpCode::NotIn, args);
    case O::Is: return compile_binary(c, VMOpCode::Is, args);
    case O::IsNot: return compile_binary(c, VMOpCode::IsNot, args);
    case O::AddInt: case O::AddFloat: case O::SubInt: case O::SubFloat: case O::MulInt: case O::MulFloat:
    case O::DivFloat:
      return compile_binary(c, typed_arith(opcode), args);
    case O::And: return compile_and(c, args);
    case O::Or: return compile_or(c, args);
    case O::NullCoalesce: return compile_null_coalesce(c, args);

    case O::GetAttr: return compile_get_attr(c, args);
    case O::SetAttr: return compile_set_attr(c, args);
    case O::GetItem: return compile_get_item(c, args, slice_bounds);
    case O::SetItem: return compile_set_item(c, args);
    case O::Slice: return compile_slice(c, args);

    case O::ListLiteral: return compile_sequence(c, VMOpCode::BuildList, args);
    case O::TupleLiteral: return compile_sequence(c, VMOpCode::BuildTuple, args);
    case O::SetLiteral: return compile_sequence(c, VMOpCode::BuildSet, args);
    case O::DictLiteral: return compile_dict(c, args);
    case O::Fstring: return compile_fstring(c, args);

    case O::Call: return compile_call_op(c, args, kwargs, tail);

    case O::Broadcast: return compile_broadcast_op(c, args);
    case O::NdRecursion: return compile_nd(c, VMOpCode::NdRecursion, args);
    case O::NdMap: return compile_nd(c, VMOpCode::NdMap, args);
    case O::NdEmptyTopos:
      core.emit(VMOpCode::NdEmptyTopos);
      return {};

    case O::Nop:
      core.emit(VMOpCode::Nop);
      return {};
    case O::Breakpoint:
      core.emit(VMOpCode::Breakpoint);
      core.load_nil();
      return {};
    case O::Push:
      if (args.size() != 0) return c.compile_node(args[0]);
      return {};
    case O::Pop:
      core.emit(VMOpCode::PopTop);
      return {};
    case O::ExcInfo:
      core.emit(VMOpCode::LoadException, 1);
      return {};
    case O::Pragma:
      // The ND settings apply at run time, from this point of the run; every
      // other pragma is the compiler's and the analyser's business, and its
      // operands are not evaluated.
      if (args.size() != 0 && dispatch_detail::is_run_pragma(c.string_value(args[0]))) {
        BRISEL_TRY_VOID(c.compile_node(args[0]));
        if (args.size() > 1) {
          BRISEL_TRY_VOID(c.compile_node(args[1]));
        } else {
          core.load_nil();
        }
        core.emit(VMOpCode::Pragma);
        return {};
      }
      core.load_nil();
      return {};
    case O::TypeOf:
      if (args.size() != 0) BRISEL_TRY_VOID(c.compile_node(args[0]));
      core.emit(VMOpCode::TypeOf);
      return {};
    case O::Globals:
      core.emit(VMOpCode::Globals);
      return {};
    case O::Locals:
      core.emit(VMOpCode::Locals);
      return {};
    case O::CheckReturn:
      return c.compile_check_return(args);

    case O::OpMatch: return compile_match(c, args);
    case O::SetLocals: return compile_set_locals(c, args, kwargs);
    case O::FnDef: return compile_fn_def(c, args);
    case O::OpLambda: return compile_lambda(c, args);
    case O::OpStruct: return compile_struct(c, args);
    case O::TraitDef: return compile_trait(c, args);
    case O::EnumDef: return compile_enum(c, args);
    case O::UnionDef: return compile_union(c, args);
    case O::OpIf: return compile_if(c, args);
    case O::OpBlock: return compile_block(c, args);
    case O::OpWhile: return compile_while(c, args);
    case O::OpFor: return compile_for(c, args);
    case O::OpTry: return compile_try(c, args);
    case O::OpRaise: return compile_raise(c, args);
    case O::OpReturn: return compile_return(c, args);
    case O::OpBreak: return compile_loop_exit(c, true);
    case O::OpContinue: return compile_loop_exit(c, false);

    default: {  // PushPeek
      const std::string_view who = C::kFlavor == CompilerFlavor::Standalone ? "PureCompiler" : "UnifiedCompiler";
      return c.fail(ErrorKind::NotImplemented,
                    std::string(who) + ": cannot compile IR opcode: " + std::string(ir::ir_opcode_name(opcode)));
    }
  }
}

}  // namespace brisel::vm
