// The frame moves both interpreter loops and the run driver make alike: the
// inline call of a VM function and the return to the caller.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "brisel_kiln/src/vm/core/loop_values.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/value/owned_value.h"

namespace brisel::kiln::vm {

// release_loop_slots from `v` on: every slot in its turn, struct handles
// through loop_release, the slots from the first object handle on through
// release_counted_slots.
__attribute__((noinline)) inline void release_loop_slots_rest(Value* v, Value* const end, StructRegistry* registry) {
  for (; v != end; ++v) {
    const Value word = *v;
    if (word.is_pyobj()) return release_counted_slots(v, end, registry);
    *v = Value::nil();
    loop_release(word, registry);
  }
}

void release_loop_slots(Value* v, Value* const end, StructRegistry* registry);

// The instance `handle`, whose count a slot's release has just taken to
// zero, freed; then the slots from `v` on.
__attribute__((noinline)) inline void release_dying_then_slots(std::uint32_t handle, Value* v, Value* const end,
                                                               StructRegistry* registry) {
  release_dead_struct(*registry, handle);
  return release_loop_slots(v, end, registry);
}

// release_counted_slots for the loops' own returns and tail calls: struct
// handles (a method's `self`, mostly) give up their counts inline instead
// of through the registry's table of operations, in slot order as there;
// the slots from the first object handle on take release_counted_slots,
// whose first pass gives up a run of handles under one acquisition of the
// table's lock.
// The loop calls nothing, so that it saves no registers: the instance a
// slot's release frees (release_dying_then_slots), a slot it does not
// take itself (a borrowed registry, another counted word) and an object
// handle go on in a tail call, each slot in its turn.
__attribute__((noinline)) inline void release_loop_slots(Value* v, Value* const end, StructRegistry* registry) {
  for (; v != end; ++v) {
    const Value word = *v;
    if (word.is_struct()) {
      if (__builtin_expect(registry == nullptr || registry->instances_borrow != 0, 0)) break;
      StructInstance* const inst = registry->instance(word.index());
      if (__builtin_expect(inst == nullptr, 0)) break;
      *v = Value::nil();
      if (--inst->refcount == 0) return release_dying_then_slots(word.index(), v + 1, end, registry);
      continue;
    }
    if (__builtin_expect(value_is_counted(word), 0)) {
      if (word.is_pyobj()) return release_counted_slots(v, end, registry);
      break;
    }
    *v = Value::nil();
  }
  if (v != end) return release_loop_slots_rest(v, end, registry);
}

// The function-table entry of `callee` when a call with argc arguments can
// be made inline (a VmFunc of the table, no variadic parameter, at most
// kSmallCallArgs arguments); null otherwise, and for an index beyond the
// table (the general call reports that).
__attribute__((always_inline)) inline const FunctionEntry* small_call_entry(const VM& vm, Value callee,
                                                                            std::uint32_t argc) {
  if (!callee.is_vmfunc() || argc > kSmallCallArgs) return nullptr;
  const FunctionTable* table = vm.function_table.get();
  if (!table) return nullptr;
  // The entry's address against the end (no division by the entry size).
  const FunctionEntry* entry = table->entries.data() + callee.index();
  if (entry >= table->entries.data() + table->entries.size()) return nullptr;
  return entry->code->vararg_idx < 0 ? entry : nullptr;
}

// Binds the argc arguments at `args` (taken) to the first slots of
// `callee`, whose slots are nil and made for `target` (frame_slot_count),
// and fills in the missing defaults. Surplus arguments are released, as
// the general binder releases them: a local after the parameters starts
// nil, whichever road the call took.
__attribute__((always_inline)) inline void bind_small_call(const CodeObject* target, Frame& callee, const Value* args,
                                                           std::uint32_t argc, StructRegistry* registry) {
  Value* slots = callee.locals.data();
  const std::size_t nslots = callee.locals.size();
  if (__builtin_expect(argc <= target->nargs && argc <= nslots, 1)) {
    for (std::uint32_t i = 0; i < argc; ++i) slots[i] = args[i];
  } else {
    for (std::uint32_t i = 0; i < argc; ++i) {
      if (i < nslots && i < target->nargs) slots[i] = args[i];
      else release_owned_value(args[i], registry);
    }
  }
  const std::size_t ndef = argc < target->nargs ? target->defaults.size() : 0;
  if (ndef != 0) {
    const std::uint64_t p = target->nargs;
    const std::uint64_t base = p - std::min<std::uint64_t>(ndef, p);
    for (std::uint64_t i = std::max<std::uint64_t>(argc, p > ndef ? p - ndef : 0); i < p && i < nslots; ++i) {
      const Value d = target->defaults[i - base];
      value_clone(d);
      slots[i] = d;
    }
  }
}

// Pushes the frame of `entry`'s function with the argc arguments at `args`
// (taken; they may lie just above the caller's recorded stack top) bound to
// its first slots and the missing defaults filled in. The caller's record
// must be up to date: its `ip` is where the call returns to. Answers the
// new frame, or null past the depth limit: the arguments stay where they
// are (BRISEL_DEEP_CALL puts them back on the caller's stack).
__attribute__((always_inline)) inline Frame* enter_small_call(VM& vm, const FunctionEntry& entry, const Value* args,
                                                              std::uint32_t argc, StructRegistry* registry) {
  CodeObject* target = entry.code.get();
  Frame* callee = vm.frames.push_lent(target);
  if (__builtin_expect(!callee, 0)) return nullptr;
  bind_small_call(target, *callee, args, argc, registry);
  callee->closure.lend_unowned(entry.closure.get());
  push_call_info(vm, *target);
  return callee;
}

// A tail call of `entry`'s function from `frame`, which holds no extras
// (Frame::holds_extras): the frame becomes the callee's, its slots
// released and made for the callee's code, the argc arguments at `args`
// (taken; they may lie in the frame's own operand stack, which the caller
// then sets empty) bound as a call binds them. The call stack keeps its
// entry, as the general tail call does.
inline void reuse_frame_for(Frame& frame, const FunctionEntry& entry, const Value* args, std::uint32_t argc,
                            StructRegistry* registry) {
  CodeObject* target = entry.code.get();
  release_slots<release_loop_slots>(frame, registry);
  const std::uint64_t n = frame_slot_count(target);
  if (frame.locals.size() != n) frame.locals.resize(n, Value::nil());
  bind_small_call(target, frame, args, argc, registry);
  frame.blocks.clear();
  frame.ip = 0;
  frame.code.lend(target);
  frame.closure.lend(entry.closure.get());
}

// reuse_frame_for of code the hot loop enters at once (argc is the
// target's hot_call_argc): exactly its parameters, which go into the first
// slots, the slots made for its code as push_kept_within makes them.
__attribute__((always_inline)) inline void reuse_frame_hot(Frame& frame, const FunctionEntry& entry, CodeObject* target,
                                                           const Value* args, std::uint32_t argc,
                                                           StructRegistry* registry) {
  release_slots<release_loop_slots>(frame, registry);
  const std::uintptr_t slots_at = reinterpret_cast<std::uintptr_t>(frame.locals.data());
  if (__builtin_expect(slots_at + target->nlocals * sizeof(Value) !=
                           reinterpret_cast<std::uintptr_t>(std::to_address(frame.locals.end())),
                       0))
    frame.locals.resize(target->nlocals, Value::nil());
  Value* const slots = frame.locals.data();
  for (std::uint32_t i = 0; i < argc; ++i) slots[i] = args[i];
  frame.blocks.clear();
  frame.ip = 0;
  frame.code.lend(target);
  frame.closure.lend(entry.closure.get());
}

// Takes the returning top frame off (it must have a caller) and gives
// `result` (taken) to the caller, which becomes the top; the outermost
// frame takes up what the callee changed in the globals. An error only
// from a frame that discards its result (return_discarding): the caller's,
// whose record is up to date.
[[nodiscard]] __attribute__((always_inline)) inline std::optional<VMError> return_to_caller(VM& vm, Value result,
                                                                                          StructRegistry* registry) {
  if (__builtin_expect(vm.frames.top().discard_result, 0)) return return_discarding(vm, result, registry);
  vm.frames.pop<release_loop_slots>(registry);
  Frame& caller = vm.frames.top();
  caller.stack.push_back(result);
  if (vm.frames.size() == 1 && !vm.vm_globals.empty()) refresh_outermost_frame(vm, caller);
  return std::nullopt;
}

}  // namespace brisel::kiln::vm
