// Try statements, raise, and the non-local exits return, break and continue
// for both compilers (construct_compiler.h).
//
// The exits do not go through the VM's unwinding: the compiler emits, at the
// exit, what leaves every try statement the exit crosses. It keeps two
// stacks for the function body being compiled: the finally bodies enclosing
// the position (`finally_stack`, with the core's `finally_depth` counting
// them) and, in order, every installed handler and handled exception
// (`exit_stack`). A `return` leaves every try statement with a finally body;
// `break` and `continue` leave exactly what was opened inside their loop
// (the loop context records the exit stack's height at loop entry): the
// except handlers are removed, handled exceptions cleared, and finally bodies
// inlined. An inlined finally body is compiled as if the exit had already
// left its try statement, so an exit inside it never runs it again.
#pragma once

#include <string>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/construct_control.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

namespace construct_detail {

// Compiles the finally body of `finally_stack[index]` with both stacks cut
// to what lies outside its try statement, then restores them. Its value is
// dropped.
template <ConstructCompiler C>
typename C::Status inline_finally(C& c, std::size_t index, std::size_t exit_height) {
  auto& finals = c.finally_stack();
  auto& exits = c.exit_stack();
  auto saved_finals = finals;
  auto saved_exits = exits;
  const auto saved_depth = c.core().finally_depth;
  const auto* body = finals[index].body;
  finals.resize(index);
  exits.resize(exit_height);
  c.core().finally_depth = index;
  auto st = c.compile_node(*body);
  finals = std::move(saved_finals);
  exits = std::move(saved_exits);
  c.core().finally_depth = saved_depth;
  BRISEL_TRY_VOID(st);
  c.core().emit(VMOpCode::PopTop);
  return {};
}

// The exit record of the finally handler of `finally_stack[index]`.
inline std::size_t finally_record(const std::vector<ExitRecord>& exits, std::size_t index) {
  for (std::size_t r = exits.size(); r-- > 0;)
    if (exits[r].kind == ExitRecord::Kind::FinallyHandler && exits[r].finally_index == index) return r;
  return 0;
}

// What a `return` leaves: for every pending finally body, innermost first, the
// handled exception, the except handler above it, its own handler, the body.
template <ConstructCompiler C>
typename C::Status emit_pending_finally(C& c) {
  const auto entries = c.finally_stack();
  const auto exits = c.exit_stack();
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i].in_handler) c.core().emit(VMOpCode::ClearException);
    if (entries[i].has_handlers) c.core().emit(VMOpCode::PopHandler);
    c.core().emit(VMOpCode::PopHandler);
    BRISEL_TRY_VOID(inline_finally(c, i, finally_record(exits, i)));
  }
  return {};
}

// What a `break` or `continue` leaves: the records opened inside the loop.
template <ConstructCompiler C>
typename C::Status emit_loop_exit_unwind(C& c, std::size_t base) {
  const auto exits = c.exit_stack();
  for (std::size_t r = exits.size(); r-- > base;) {
    switch (exits[r].kind) {
      case ExitRecord::Kind::ExceptHandler:
        c.core().emit(VMOpCode::PopHandler);
        break;
      case ExitRecord::Kind::HandlingException:
        c.core().emit(VMOpCode::ClearException);
        break;
      case ExitRecord::Kind::FinallyHandler:
        c.core().emit(VMOpCode::PopHandler);
        BRISEL_TRY_VOID(inline_finally(c, exits[r].finally_index, r));
        break;
    }
  }
  return {};
}

}  // namespace construct_detail

// `return`: the value (nil without one), the pending finally bodies, Return.
template <ConstructCompiler C>
typename C::Status compile_return(C& c, const typename C::Elements& operands) {
  if (operands.size() > 0)
    BRISEL_TRY_VOID(c.compile_node(operands[0]));
  else
    c.core().load_nil();
  if (c.core().finally_depth != 0) BRISEL_TRY_VOID(construct_detail::emit_pending_finally(c));
  c.core().emit(VMOpCode::Return);
  return {};
}

// `raise value` is Raise 0; a bare `raise` re-raises the handled exception.
template <ConstructCompiler C>
typename C::Status compile_raise(C& c, const typename C::Elements& operands) {
  if (operands.size() == 0) {
    c.core().emit(VMOpCode::Raise, 1);
    return {};
  }
  BRISEL_TRY_VOID(c.compile_node(operands[0]));
  c.core().emit(VMOpCode::Raise, 0);
  return {};
}

// `break` / `continue`: the unwinding of what the loop opened, then the
// core's jump.
template <ConstructCompiler C>
typename C::Status compile_loop_exit(C& c, bool is_break) {
  auto& core = c.core();
  if (core.loop_contexts.empty())
    return c.fail(ErrorKind::SyntaxError, std::string(is_break ? kBreakOutsideLoop : kContinueOutsideLoop));
  BRISEL_TRY_VOID(construct_detail::emit_loop_exit_unwind(c, core.loop_contexts.back().exit_base));
  const auto failure = is_break ? core.emit_break() : core.emit_continue();
  if (failure) return c.fail(ErrorKind::SyntaxError, std::string(*failure));
  return {};
}

// try: SetupFinally, SetupExcept, body, PopHandler(s), finally, Jump END;
// the handlers (CheckExcMatch/JumpIfTrue per type name), Raise 1 when none
// matched; the finally region entered by unwinding, ResumeUnwind; END.
template <ConstructCompiler C>
typename C::Status compile_try(C& c, const typename C::Elements& operands) {
  if (operands.size() < 3) return fail_arg_count(c, "try", 3, operands.size());
  constexpr bool standalone = C::kFlavor == CompilerFlavor::Standalone;
  auto& core = c.core();
  auto& finals = c.finally_stack();
  auto& exits = c.exit_stack();
  const auto& body = operands[0];
  const auto* fin = c.is_none(operands[2]) ? nullptr : &operands[2];

  typename C::Elements handlers{};
  const bool handler_list = standalone ? c.is_list(operands[1]) : c.is_sequence(operands[1]);
  if (handler_list) BRISEL_TRY_VOID(c.elements(operands[1], handlers));
  const bool has_handlers = handlers.size() > 0;

  std::uint32_t setup_finally = 0;
  std::uint32_t setup_except = 0;
  if (fin) {
    setup_finally = core.emit(VMOpCode::SetupFinally, 0);
    ++core.finally_depth;
    finals.push_back(FinallyEntry<typename C::Input>{fin, has_handlers, false});
    exits.push_back(ExitRecord{ExitRecord::Kind::FinallyHandler, finals.size() - 1});
  }
  if (has_handlers) {
    setup_except = core.emit(VMOpCode::SetupExcept, 0);
    exits.push_back(ExitRecord{ExitRecord::Kind::ExceptHandler});
  }
  BRISEL_TRY_VOID(c.compile_node(body));
  if (has_handlers) {
    core.emit(VMOpCode::PopHandler);
    exits.pop_back();
  }
  if (fin) {
    core.emit(VMOpCode::PopHandler);
    --core.finally_depth;
    finals.pop_back();
    exits.pop_back();
    BRISEL_TRY_VOID(c.compile_node(*fin));
    core.emit(VMOpCode::PopTop);
  }
  const std::uint32_t normal_exit = core.emit(VMOpCode::Jump, 0);
  std::vector<std::uint32_t> end_jumps;

  if (has_handlers) {
    core.patch(setup_except, core.len());
    if (fin) {
      ++core.finally_depth;
      finals.push_back(FinallyEntry<typename C::Input>{fin, false, true});
      exits.push_back(ExitRecord{ExitRecord::Kind::FinallyHandler, finals.size() - 1});
    }
    exits.push_back(ExitRecord{ExitRecord::Kind::HandlingException});
    for (std::size_t h = 0; h < handlers.size(); ++h) {
      const auto& handler = handlers[h];
      if (standalone ? !c.is_tuple(handler) : !c.is_sequence(handler)) continue;
      typename C::Elements parts{};
      BRISEL_TRY_VOID(c.elements(handler, parts));
      if (parts.size() < 3) continue;

      typename C::Elements types{};
      const bool type_list = standalone ? c.is_list(parts[0]) : c.is_sequence(parts[0]);
      if (type_list) BRISEL_TRY_VOID(c.elements(parts[0], types));
      const bool typed = types.size() > 0;
      std::uint32_t next = 0;
      if (typed) {
        std::vector<std::uint32_t> matches;
        for (std::size_t t = 0; t < types.size(); ++t) {
          auto name = standalone ? c.string_value(types[t]) : c.name_of(types[t]);
          if (!name) {
            if constexpr (standalone) continue;
            else return c.fail(ErrorKind::TypeError, "expected string");
          }
          std::uint32_t constant = 0;
          BRISEL_TRY_VOID(c.text_constant(*name, constant));
          core.emit(VMOpCode::CheckExcMatch, constant);
          matches.push_back(core.emit(VMOpCode::JumpIfTrue, 0));
        }
        next = core.emit(VMOpCode::Jump, 0);
        for (auto m : matches) core.patch(m, core.len());
      }
      auto binding = standalone ? c.string_value(parts[1]) : c.name_of(parts[1]);
      if (binding) {
        core.emit(VMOpCode::LoadException, 0);
        core.emit(VMOpCode::StoreLocal, core.varname_index(*binding));
      }
      BRISEL_TRY_VOID(c.compile_node(parts[2]));
      core.emit(VMOpCode::ClearException);
      if (fin) {
        core.emit(VMOpCode::PopHandler);
        BRISEL_TRY_VOID(construct_detail::inline_finally(c, finals.size() - 1, exits.size() - 2));
      }
      end_jumps.push_back(core.emit(VMOpCode::Jump, 0));
      if (!typed) break;
      core.patch(next, core.len());
    }
    exits.pop_back();
    if (fin) {
      --core.finally_depth;
      finals.pop_back();
      exits.pop_back();
    }
    core.emit(VMOpCode::Raise, 1);
  }
  if (fin) {
    core.patch(setup_finally, core.len());
    BRISEL_TRY_VOID(c.compile_node(*fin));
    core.emit(VMOpCode::PopTop);
    core.emit(VMOpCode::ResumeUnwind);
  }
  core.patch(normal_exit, core.len());
  for (auto j : end_jumps) core.patch(j, core.len());
  return {};
}

}  // namespace brisel::vm
