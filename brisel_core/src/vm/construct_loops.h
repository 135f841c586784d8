// While and for loops, loop bodies and loop caching for both compilers
// (construct_compiler.h). A loop is an expression whose value is nil; its
// body's statements drop their values, so one pass leaves the stack as it
// found it.
//
// Loop caching (module level only): in a loop whose body holds no call,
// module-level stores update only their local slot and the names are written
// back to the module scope after every pass, before break and continue, and
// at the exit (the core's deferred scope sync). A `while` or range loop
// inside such a loop writes nothing back itself: its names join the outer
// loop's list, written after each pass of the outer loop, so that a hot
// inner loop's passes run on the slots alone. (A generic `for` keeps its own
// list: its steps may run Python code that reads the names.) Between those writes only the VM's own readers could
// see the scope behind the slots, and they write the slots back first (an
// error or a debugger pause in the module frame, a switch of the
// interpreter lock: write_back_outermost_frame).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/construct_control.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

// The caching state saved around one loop.
// `nested`: a loop inside a caching loop, whose names the outer loop's list
// takes (nothing saved, nothing flushed here).
struct LoopCaching {
  std::vector<NamedSlot> saved_syncs;
  bool saved_flag = false;
  bool on = false;
  bool nested = false;
};

// Called with the loop's context pushed: its `break` and `continue` flush
// only where the loop itself flushes. `own_list`: the loop keeps a list of
// its own even inside a caching loop, written back before each of its
// steps (a generic `for`, whose step may run Python code that reads the
// names).
template <ConstructCompiler C>
LoopCaching open_loop_caching(C& c, const typename C::Input& body, bool own_list = false) {
  auto& core = c.core();
  LoopCaching b;
  if (core.deferred_scope_sync && !own_list) {
    b.nested = true;
    if (!core.loop_contexts.empty()) core.loop_contexts.back().flushes_syncs = false;
    return b;
  }
  b.on = core.depth == 0 && !c.contains_call(body);
  b.saved_syncs = std::exchange(core.pending_scope_syncs, {});
  b.saved_flag = core.deferred_scope_sync;
  if (b.on) core.deferred_scope_sync = true;
  if (!core.loop_contexts.empty()) core.loop_contexts.back().flushes_syncs = b.on;
  return b;
}

template <ConstructCompiler C>
void close_loop_caching(C& c, LoopCaching& b) {
  if (b.nested) return;
  c.core().pending_scope_syncs = std::move(b.saved_syncs);
  c.core().deferred_scope_sync = b.saved_flag;
}

namespace construct_detail {

template <ConstructCompiler C>
typename C::Status loop_statement(C& c, const typename C::Input& statement) {
  auto& core = c.core();
  if (leaves_no_value(c, statement)) return c.compile_node(statement);
  if (c.is_op(statement, ir::IROpCode::SetLocals)) {
    core.statement_flag = true;
    auto st = c.compile_node(statement);
    core.statement_flag = false;
    return st;
  }
  BRISEL_TRY_VOID(c.compile_node(statement));
  core.emit(VMOpCode::PopTop);
  return {};
}

// An integer literal, or the negation of one (wrapping in 64 bits).
template <ConstructCompiler C>
std::optional<std::int64_t> literal_step(C& c, const typename C::Input& in) {
  if (auto v = c.int_value(in)) return v;
  if (!c.is_op(in, ir::IROpCode::Neg)) return std::nullopt;
  typename C::Elements operands{};
  if (!c.operands(in, operands) || operands.size() != 1) return std::nullopt;
  auto v = c.int_value(operands[0]);
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(*v));
}

template <ConstructCompiler C>
std::uint32_t loop_context_push(C& c, std::optional<std::uint32_t> continue_target, bool pop_iterator) {
  LoopContext ctx;
  ctx.continue_target = continue_target;
  ctx.pop_iterator_on_break = pop_iterator;
  ctx.exit_base = c.exit_stack().size();
  c.core().loop_contexts.push_back(std::move(ctx));
  return static_cast<std::uint32_t>(c.core().loop_contexts.size());
}

template <ConstructCompiler C>
LoopContext loop_context_pop(C& c) {
  LoopContext ctx = std::move(c.core().loop_contexts.back());
  c.core().loop_contexts.pop_back();
  return ctx;
}

}  // namespace construct_detail

// The statements of a loop body (an OpBlock's, inline; any other body is one
// statement), each leaving nothing.
template <ConstructCompiler C>
typename C::Status compile_loop_body(C& c, const typename C::Input& body) {
  if (!c.is_op(body, ir::IROpCode::OpBlock)) return construct_detail::loop_statement(c, body);
  typename C::Elements statements{};
  BRISEL_TRY_VOID(c.operands(body, statements));
  for (std::size_t i = 0; i < statements.size(); ++i) BRISEL_TRY_VOID(construct_detail::loop_statement(c, statements[i]));
  return {};
}

// L: condition, JumpIfFalse X, body, [flush], Jump L, X: [flush], Y: nil.
template <ConstructCompiler C>
typename C::Status compile_while(C& c, const typename C::Elements& operands) {
  if (operands.size() < 2) return fail_arg_count(c, "while", 2, operands.size());
  auto& core = c.core();
  const std::uint32_t head = core.len();
  construct_detail::loop_context_push(c, head, false);
  auto caching = open_loop_caching(c, operands[1]);
  BRISEL_TRY_VOID(c.compile_node(operands[0]));
  const std::uint32_t exit_jump = core.emit(VMOpCode::JumpIfFalse, 0);
  BRISEL_TRY_VOID(compile_loop_body(c, operands[1]));
  if (caching.on) core.flush_scope_syncs();
  core.emit(VMOpCode::Jump, head);
  const LoopContext ctx = construct_detail::loop_context_pop(c);
  const std::uint32_t exit = core.len();
  if (caching.on) core.flush_scope_syncs();
  const std::uint32_t after = core.len();
  core.load_nil();
  core.patch(exit_jump, exit);
  for (auto b : ctx.break_patches) core.patch(b, after);
  close_loop_caching(c, caching);
  return {};
}

// Stores the item on top into an unpacking target (a tuple of names, nested
// tuples and at most one starred ("*", name) element); other targets store
// nothing. With `sync` (a module-level loop whose body calls out) the names
// are written to the module scope too.
template <ConstructCompiler C>
typename C::Status compile_for_target(C& c, const typename C::Input& target, bool sync) {
  if (!c.is_tuple(target)) return {};
  auto& core = c.core();
  typename C::Elements items{};
  BRISEL_TRY_VOID(c.elements(target, items));
  auto starred = [&](const typename C::Input& item, typename C::Elements& pair) -> bool {
    if (!c.is_tuple(item) || !c.elements(item, pair) || pair.size() != 2) return false;
    auto mark = c.string_value(pair[0]);
    return mark && *mark == "*";
  };
  const std::size_t n = items.size();
  std::optional<std::size_t> star;
  for (std::size_t k = 0; k < n && !star; ++k) {
    typename C::Elements pair{};
    if (starred(items[k], pair)) star = k;
  }
  if (star) {
    const auto arg = pack_unpack_ex(*star, n - *star - 1);
    if (!arg) return c.fail(ErrorKind::SyntaxError, "too many targets around a starred target (at most 255 each side)");
    core.emit(VMOpCode::UnpackEx, *arg);
  } else {
    if (n > 0xFFFFFFFFu) return c.fail(ErrorKind::SyntaxError, "too many targets to unpack");
    core.emit(VMOpCode::UnpackSequence, static_cast<std::uint32_t>(n));
  }
  auto store = [&](const std::string& name) { core.store_loop_target(name, core.varname_index(name), sync); };
  for (std::size_t k = 0; k < n; ++k) {
    typename C::Elements pair{};
    if (starred(items[k], pair)) {
      store(c.name_of(pair[1]).value_or(""));
    } else if (c.is_tuple(items[k])) {
      BRISEL_TRY_VOID(compile_for_target(c, items[k], sync));
    } else if (auto name = c.name_of(items[k])) {
      store(*name);
    }
  }
  return {};
}

namespace construct_detail {

// The generic form: the iterable's iterator walked with ForIter.
template <ConstructCompiler C>
typename C::Status compile_for_generic(C& c, const typename C::Input& target, const std::optional<std::string>& name,
                                       const typename C::Input& iterable, const typename C::Input& body,
                                       bool sync) {
  auto& core = c.core();
  core.emit(VMOpCode::PushBlock, *pack_push_block(core.varnames().size(), false));
  BRISEL_TRY_VOID(c.compile_node(iterable));
  core.emit(VMOpCode::GetIter);
  const std::uint32_t head = core.len();
  loop_context_push(c, head, true);
  const std::uint32_t for_iter = core.emit(VMOpCode::ForIter, 0);
  if (name) {
    core.store_loop_target(*name, core.varname_index(*name), sync);
  } else {
    BRISEL_TRY_VOID(compile_for_target(c, target, sync));
  }
  auto caching = open_loop_caching(c, body, true);
  BRISEL_TRY_VOID(compile_loop_body(c, body));
  if (caching.on) core.flush_scope_syncs();
  core.emit(VMOpCode::Jump, head);
  const LoopContext ctx = loop_context_pop(c);
  const std::uint32_t exit = core.len();
  if (caching.on) core.flush_scope_syncs();
  core.emit(VMOpCode::PopBlock, 0);
  core.patch(for_iter, exit);
  for (auto b : ctx.break_patches) core.patch(b, exit);
  close_loop_caching(c, caching);
  return {};
}

// The range form: a hidden counter and stop in local slots, ForRangeInt as
// the test, ForRangeStep (or a long increment) with the back jump. The loop
// variable receives the counter at the top of every pass, so rebinding it in
// the body does not change the iteration. Answers false, having emitted
// nothing that stays, when the slots or the exit distance do not fit the
// packed fields.
// `start` null: the integer 0.
template <ConstructCompiler C>
typename C::Status compile_for_range(C& c, const std::string& name, const typename C::Input* start,
                                     const typename C::Input& stop, std::int64_t step, const typename C::Input& body,
                                     bool sync, bool& fitted) {
  auto& core = c.core();
  fitted = false;
  const std::uint32_t mark = core.len();
  core.emit(VMOpCode::PushBlock, *pack_push_block(core.varnames().size(), false));
  const std::uint32_t var = core.varname_index(name);
  const std::uint32_t counter = core.varname_index("_range_counter_" + std::to_string(core.varnames().size()));
  const std::uint32_t limit = core.varname_index("_range_stop_" + std::to_string(core.varnames().size()));
  if (var > 0xFF || counter > 0xFF || limit > 0xFF) {
    core.truncate(mark);
    return {};
  }
  if (start)
    BRISEL_TRY_VOID(c.compile_node(*start));
  else
    BRISEL_TRY_VOID(c.load_int(0));
  core.emit(VMOpCode::StoreLocal, counter);
  BRISEL_TRY_VOID(c.compile_node(stop));
  core.emit(VMOpCode::StoreLocal, limit);
  loop_context_push(c, std::nullopt, false);
  const std::uint32_t head = core.len();
  const bool descending = step <= 0;
  core.emit(VMOpCode::ForRangeInt, *pack_for_range_int(counter, limit, descending, 0));
  core.emit(VMOpCode::LoadLocal, counter);
  core.store_loop_target(name, var, sync);
  auto caching = open_loop_caching(c, body);
  BRISEL_TRY_VOID(compile_loop_body(c, body));
  if (caching.on) core.flush_scope_syncs();
  const std::uint32_t increment = core.len();
  core.loop_contexts.back().continue_target = increment;
  if (auto packed = pack_for_range_step(counter, step, head)) {
    core.emit(VMOpCode::ForRangeStep, *packed);
  } else {
    core.emit(VMOpCode::LoadLocal, counter);
    BRISEL_TRY_VOID(c.load_int(step));
    core.emit(VMOpCode::Add);
    core.emit(VMOpCode::StoreLocal, counter);
    core.emit(VMOpCode::Jump, head);
  }
  const LoopContext ctx = loop_context_pop(c);
  for (auto p : ctx.continue_patches) core.patch(p, increment);
  const std::uint32_t exit = core.len();
  if (caching.on) core.flush_scope_syncs();
  core.emit(VMOpCode::PopBlock, 0);
  close_loop_caching(c, caching);
  const auto arg = pack_for_range_int(counter, limit, descending, exit - head);
  if (!arg) {
    core.truncate(mark);
    return {};
  }
  core.patch(head, *arg);
  for (auto b : ctx.break_patches) core.patch(b, exit);
  fitted = true;
  return {};
}

}  // namespace construct_detail

// for target in iterable { body }: the range form for a plain name over a
// call of `range` with a literal non-zero step (fields permitting), else the
// generic form. An outer binding of the loop variable is kept in
// "_for_save_{slot}" and put back after the loop; the value is nil.
template <ConstructCompiler C>
typename C::Status compile_for(C& c, const typename C::Elements& operands) {
  if (operands.size() < 3) return fail_arg_count(c, "for", 3, operands.size());
  auto& core = c.core();
  const auto& target = operands[0];
  const auto& iterable = operands[1];
  const auto& body = operands[2];
  const std::optional<std::string> name = c.name_of(target);

  // A module-level loop whose body calls out writes its target names to the
  // module scope as it goes (a callee's return refreshes the module's slots
  // from the scope, and a function it calls reads the name there), and puts
  // the outer value back there too.
  const bool sync = core.depth == 0 && c.contains_call(body);
  std::optional<std::uint32_t> saved_slot, save_slot;
  if (name) {
    if (auto s = core.find_varname(*name)) {
      saved_slot = *s;
      save_slot = core.varname_index("_for_save_" + std::to_string(*s));
      core.emit(VMOpCode::LoadLocal, *saved_slot);
      core.emit(VMOpCode::StoreLocal, *save_slot);
    }
  }

  bool done = false;
  typename C::Elements args{};
  std::size_t first = 0;
  if (name && c.range_call_args(iterable, args, first) && args.size() > first) {
    const std::size_t n = args.size() - first;
    std::optional<std::int64_t> step = 1;
    if (n >= 3) step = construct_detail::literal_step(c, args[first + 2]);
    if (step && *step != 0) {
      // One argument: the start is the integer 0.
      const typename C::Input* start = n == 1 ? nullptr : &args[first];
      const auto& stop = n == 1 ? args[first] : args[first + 1];
      BRISEL_TRY_VOID(
          construct_detail::compile_for_range(c, *name, start, stop, *step, body, sync, done));
    }
  }
  if (!done) BRISEL_TRY_VOID(construct_detail::compile_for_generic(c, target, name, iterable, body, sync));
  if (saved_slot) {
    core.emit(VMOpCode::LoadLocal, *save_slot);
    core.store_loop_target(*name, *saved_slot, sync);
  }
  core.load_nil();
  return {};
}

}  // namespace brisel::vm
