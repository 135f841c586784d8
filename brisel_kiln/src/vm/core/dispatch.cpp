#include "brisel_kiln/src/vm/core/dispatch.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <new>
#include <optional>
#include <cstdio>
#include <string>
#include <utility>

#include "brisel_core/src/arith/arith.h"
#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/vm/opcode_table.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/core/aside_steps.h"
#include "brisel_kiln/src/vm/core/call_steps.h"
#include "brisel_kiln/src/vm/core/loop_values.h"
#include "brisel_kiln/src/vm/core/loops.h"
#include "brisel_kiln/src/vm/core/number_items.h"
#include "brisel_kiln/src/vm/core/pair_items.h"
#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/core/scope_hit.h"
#include "brisel_kiln/src/vm/core/sorted_keys.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/pair_cache.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/deferred_globals.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/jit/function_traces.h"
#include "brisel_kiln/src/vm/jit/loop_marks.h"
#include "brisel_kiln/src/vm/jit/loop_traces.h"
#include "brisel_kiln/src/vm/jit/recording.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/ops/pattern_match.h"
#include "brisel_kiln/src/vm/ops/type_checks.h"
#include "brisel_kiln/src/vm/ops/arith.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/function_collect.h"
#include "brisel_kiln/src/vm/ops/collections.h"
#include "brisel_kiln/src/vm/ops/handlers.h"
#include "brisel_kiln/src/vm/ops/iteration.h"
#include "brisel_kiln/src/vm/ops/nd_calls.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/ops/struct_call_hit.h"
#include "brisel_kiln/src/vm/ops/struct_method_hit.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"

namespace brisel::kiln::vm {
namespace dispatch_detail {

using brisel::vm::kOpcodeCount;
using brisel::vm::opcode_name;

// Bits of the loop's flags word.
constexpr unsigned kTraceLine = 1;
constexpr unsigned kLedgerLabel = 2;
constexpr unsigned kProfile = 4;
constexpr unsigned kDebugger = 8;
constexpr unsigned kPausePending = 16;
// Not a switch: the general loop runs one instruction for the hot loop.
constexpr unsigned kYield = 32;
constexpr unsigned kRecording = 64;

unsigned rare_switches(VM& vm) {
  unsigned f = 0;
  if (vm.trace_enabled) f |= kTraceLine;
  if (table_trace_armed()) f |= kLedgerLabel;
  if (vm.profile_enabled) f |= kProfile;
  if (vm.debug_callback) f |= kDebugger;
  if (vm.trace_recording) f |= kRecording;
  return f;
}

bool put_value(PyObject* dict, std::string_view name, Value v);

// Whether the debugger pauses after this instruction.
bool pause_decision(VM& vm, VMOpCode op) {
  const std::uint32_t sb = vm.current_start_byte;
  materialize_calls(vm);
  const std::uint64_t depth = vm.call_stack.size();
  const bool same_place = vm.last_pause_start_byte == sb;
  const std::uint32_t latch = same_place ? vm.pause_latch : 0;
  if (latch == 0) vm.pause_latch = 0;
  const bool hit = same_place ? latch == 0 : true;
  const bool breakpoint_op = op == VMOpCode::Breakpoint;
  vm.pause_keeps_depth = !breakpoint_op && (vm.step_mode == 3 || vm.step_mode == 4);
  switch (vm.step_mode) {
    case 2: return breakpoint_op ? hit : true;
    case 3: return breakpoint_op ? hit : depth <= vm.step_depth;
    case 4: return breakpoint_op ? hit : depth < vm.step_depth;
    default: return (breakpoint_op || vm.debug_breakpoints.contains(sb)) && hit;
  }
}

// Whether a step over's or step out's pause, decided before the instruction
// ran, still stands after it: an instruction that entered a function (a
// call) leaves the depth beyond the step's, and the callee runs on unpaused
// until it returns.
bool pause_stands(VM& vm) {
  if (!vm.pause_keeps_depth) return true;
  materialize_calls(vm);
  const std::uint64_t depth = vm.call_stack.size();
  return vm.step_mode == 3 ? depth <= vm.step_depth : depth < vm.step_depth;
}

// Calls the debug callback with the source position, the frame's named
// locals and the call stack, and takes the action it answers.
std::optional<VMError> debug_pause(VM& vm, const Frame& frame, std::uint32_t sb) {
  vm.pause_latch = 1;
  vm.last_pause_start_byte = sb;
  std::vector<std::pair<std::string, Value>> named;
  if (frame.code) {
    for (const auto& [name, slot] : frame.code->slotmap)
      if (slot < frame.locals.size()) named.emplace_back(name, frame.locals[slot]);
  }
  materialize_calls(vm);
  const std::vector<CallInfo> calls = vm.call_stack.entries();
  vm.step_mode = 0;
  const std::uint64_t depth = calls.size();

  PyObject* locals = PyDict_New();
  PyObject* stack = PyList_New(0);
  if (!locals || !stack) {
    Py_XDECREF(locals);
    Py_XDECREF(stack);
    return vm_error_from_pending_pyerr();
  }
  for (const auto& [name, v] : named) {
    if (!put_value(locals, name, v)) PyErr_Clear();
  }
  for (const auto& c : calls) {
    PyObject* item = Py_BuildValue("(s#I)", c.name.data(), static_cast<Py_ssize_t>(c.name.size()),
                                   static_cast<unsigned>(c.start_byte));
    if (!item || PyList_Append(stack, item) < 0) PyErr_Clear();
    Py_XDECREF(item);
  }
  PyObject* answer = PyObject_CallFunction(vm.debug_callback, "INN", static_cast<unsigned>(sb), locals, stack);
  if (!answer) return vm_error_from_pending_pyerr();
  std::uint8_t action = 1;
  int overflow = 0;
  const long n = PyLong_Check(answer) ? PyLong_AsLongAndOverflow(answer, &overflow) : 0;
  if (!PyLong_Check(answer) || overflow != 0 || n < INT32_MIN || n > INT32_MAX) {
    PyErr_Clear();
  } else {
    action = (n >= 1 && n <= 4) ? static_cast<std::uint8_t>(n) : 0;
  }
  Py_DECREF(answer);
  vm.step_mode = action;
  if (action == 3 || action == 4) vm.step_depth = depth;
  return std::nullopt;
}

bool rare_step(VM& vm, unsigned flags, Instruction ins, std::uint64_t index, std::size_t stack_len) {
  const std::string_view name = opcode_name(ins.opcode);
  if (flags & kTraceLine) {
    std::fprintf(stderr, "[TRACE] ip=%" PRIu64 " %.*s arg=%u stack_len=%zu\n", index, static_cast<int>(name.size()),
                 name.data(), ins.arg, stack_len);
  }
  if (flags & kLedgerLabel) {
    materialize_calls(vm);
    set_table_trace_label(std::string(name) + " ip=" + std::to_string(index) +
                          " depth=" + std::to_string(vm.call_stack.size()));
  }
  if (flags & kProfile) ++vm.profile_counts[static_cast<std::uint8_t>(ins.opcode)];
  return (flags & kDebugger) && pause_decision(vm, ins.opcode);
}

// Writes name -> value_to_py(v) into `dict`; false with a Python error set.
bool put_value(PyObject* dict, std::string_view name, Value v) {
  PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!key) return false;
  PyObject* obj = value_to_py(v);
  int r = obj ? PyDict_SetItem(dict, key, obj) : -1;
  Py_DECREF(key);
  Py_XDECREF(obj);
  return r == 0;
}

// vm_globals, then the host's own globals, into a new dict.
RunResult globals_into(VM& vm, const Host& host, PyObject* dict) {
  for (const auto& [name, v] : vm.vm_globals) {
    if (!put_value(dict, name, v)) return unexpected(VMError::runtime_error(take_python_error_text()));
  }
  auto r = host.update_globals(dict);
  if (!r) return unexpected(std::move(r.error()));
  return Value::nil();
}

// The dict as a value (a new object-table handle); the dict's own
// reference is dropped.
RunResult dict_value(PyObject* dict) {
  auto v = value_from_py_taking(dict);
  if (!v) return unexpected(VMError::runtime_error(take_python_error_text()));
  return *v;
}

bool is_absent(Value v) { return v.is_nil() || v.bits == value::kCanaryWord; }

}  // namespace dispatch_detail

RunResult run_general_loop(VM& vm, const Host& host, LoopExit& exit, bool plain, bool one_step) {
  using namespace dispatch_detail;
  using brisel::vm::VMOpCode;

  // Indexed by the opcode byte, in the rows' order (code 1 first); 0 is no
  // opcode. Producers refuse every other byte before a frame runs.
#define BRISEL_VM_LABEL(name, ...) &&op_##name,
  static void* const kLabels[kOpcodeCount + 1] = {&&op_unhandled, BRISEL_VM_OPCODES(BRISEL_VM_LABEL)};
#undef BRISEL_VM_LABEL

  // Made by the VM's first declaration when null here (MakeStruct reads it
  // again).
  StructRegistry* registry = vm.struct_registry.get();
  // The running frame, and its code (the frame holds a share of it).
  Frame* fp = &vm.frames.top();
  const CodeObject* code = nullptr;
  // The code's instructions, the next one to run and the end. The index of
  // the next instruction (a frame's `ip`) is pc - bytecode.
  const Instruction* bytecode = nullptr;
  const Instruction* pc = nullptr;
  const Instruction* end = nullptr;
  // The running instruction's source position goes to vm.current_start_byte
  // whenever the frame's record is brought up to date (BRISEL_SYNC, a
  // failure), which is before anything that reads it runs.
  // Instructions left before the next interrupt poll.
  std::uint32_t countdown = poll_budget(vm);
  Instruction ins{VMOpCode::Nop, 0};
  unsigned flags = rare_switches(vm);
  // Instructions before the next turn through `turn`: the poll countdown
  // while every switch is off, 1 (every instruction) while one is on.
  // One decrement and test per instruction covers both.
  std::uint32_t budget = flags ? 1 : countdown;
  // The first instruction only: the hot loop handed it over.
  bool stepping = one_step;
  // Every argument of the running code in range, and every height proven
  // (no pop finds the stack empty).
  bool proven_ = false;
  bool stack_proven_ = false;
#define BRISEL_PROVEN proven_
  std::uint32_t paused_at = 0;
  // The running frame's operand stack. While the frame runs, its first free
  // place lives in `sp`; the stack's own record is brought up to date
  // (BRISEL_SYNC) before anything outside the loop may look at the frame,
  // and `sp` is read back (BRISEL_RESYNC) after it.
  ValueStack* stack = nullptr;
  Value* sp = nullptr;
  // The frame's local slots; no core opcode changes their number.
  Value* locals = nullptr;
  std::uint64_t nlocals = 0;

  // Handlers reach the operand stack only through these helpers, so that its
  // representation can change in one place. Reads past the bottom give nil
  // (unless the heights are proven) and a push grows the stack when it is
  // full.
  // The helpers are forced inline: the loop function is too large for the
  // inliner's own budget, and a call per push or pop would cost more than
  // the operation.
#define BRISEL_HOT __attribute__((always_inline))
  auto stack_size = [&]() BRISEL_HOT -> std::size_t { return static_cast<std::size_t>(sp - stack->data()); };
  auto push = [&](Value v) BRISEL_HOT {
    if (__builtin_expect(sp == stack->cap_ptr(), 0)) {
      stack->set_top(sp);
      stack->reserve_more(1);
      sp = stack->top_ptr();
    }
    *sp++ = v;
  };
  auto pop = [&]() BRISEL_HOT -> Value {
    if (!stack_proven_ && __builtin_expect(sp == stack->data(), 0)) return Value::nil();
    return *--sp;
  };
  // For the places whose pops the bounds analysis does not count (the end
  // of the code and Halt take the top when there is one).
  auto pop_checked = [&]() BRISEL_HOT -> Value {
    if (sp == stack->data()) return Value::nil();
    return *--sp;
  };
  auto top = [&]() BRISEL_HOT -> Value {
    if (!stack_proven_ && sp == stack->data()) return Value::nil();
    return sp[-1];
  };
  // The value n places below the top (0: the top).
  auto peek = [&](std::size_t n) BRISEL_HOT -> Value { return n < stack_size() ? sp[-1 - static_cast<std::ptrdiff_t>(n)] : Value::nil(); };
  // Replaces the value n places below the top, which must exist.
  auto poke = [&](std::size_t n, Value v) BRISEL_HOT { sp[-1 - static_cast<std::ptrdiff_t>(n)] = v; };
  auto release = [&](Value v) BRISEL_HOT { loop_release(v, registry); };
  auto clone = [&](Value v) BRISEL_HOT { loop_clone(v, registry); };
// The frame's record up to date: where it is, what its stack holds, and the
// source position of the running instruction.
#define BRISEL_SYNC()                                        \
  do {                                                       \
    fp->ip = BRISEL_IP();                                    \
    stack->set_top(sp);                                      \
    if (pc != bytecode) vm.current_start_byte = start_byte_at(*code, BRISEL_IP() - 1); \
    note_poll_budget(vm, flags ? countdown : budget);        \
  } while (0)
// Back from code outside the loop: it may have pushed onto the frame's
// stack (a struct initialiser's result) or rewritten its locals (a refresh
// after a Python call).
#define BRISEL_RESYNC()                  \
  do {                                   \
    sp = stack->top_ptr();               \
    locals = fp->locals.data();          \
    nlocals = fp->locals.size();         \
  } while (0)
  // The poll every kPollInterval instructions: whether another thread asked
  // for an interrupt or a signal came (interrupt_pending).
  auto interrupted = [&]() BRISEL_HOT -> bool {
    countdown = kPollInterval;
    vm.instruction_count = (vm.instruction_count | (kPollInterval - 1)) + 1;
    return interrupt_pending(vm);
  };
  // Every helper above is inlined: none may keep the address of a loop
  // variable, or the compiler would keep that variable in memory. A failure
  // is therefore a statement: the error is made first (it may pop), then the
  // record is brought up to date.
#define BRISEL_FAIL(error)                         \
  do {                                             \
    RunResult failed_(unexpected(error));          \
    BRISEL_SYNC();                                 \
    return failed_;                                \
  } while (0)
// A failure of a return after the returning frame was taken off: the
// caller, now the top, has its record as the call left it.
#define BRISEL_FAIL_IN_CALLER(error)               \
  do {                                             \
    RunResult failed_(unexpected(error));          \
    note_poll_budget(vm, flags ? countdown : budget); \
    return failed_;                                \
  } while (0)
#undef BRISEL_HOT

// Each handler ends with its own copy of the dispatch, so that every
// handler's indirect jump is predicted on its own.
#define BRISEL_TRUTH_RESULT(t)         \
  do {                                 \
    BRISEL_PUT(Value::boolean(t));     \
    BRISEL_NEXT();                     \
  } while (0)
#define BRISEL_ENTER_CALLEE(frame) \
  do {                             \
    (void)(frame);                 \
    BRISEL_ENTER_TOP();            \
  } while (0)
#define BRISEL_DEEP_CALL(n) \
  do {                      \
    sp += (n);              \
    goto deep_call;         \
  } while (0)
#define BRISEL_TAIL_CALL_FAST(argc) (void)0
#define BRISEL_CALL_FAST(callee, argc) (void)0
#define BRISEL_CALL_FIRST(argc) (void)0
#define BRISEL_METHOD_CALL_FAST(entry, argc) (void)0
#define BRISEL_FOR_ITER_STORE_FAST() (void)0
#define BRISEL_OPCODE() (ins.opcode)
#define BRISEL_NEXT()                                                 \
  do {                                                                \
    if (__builtin_expect(--budget == 0, 0)) goto turn;                \
    BRISEL_FETCH();                                                   \
    goto* kLabels[static_cast<std::uint8_t>(ins.opcode)];             \
  } while (0)
#include "brisel_kiln/src/vm/core/loop_macros.inc"

  // A C++ allocation that fails inside a handler (a vector or a string of
  // the VM's own growing) is the instruction's failure like any other: the
  // program's handlers and finally blocks see it, and nothing unwinds past
  // the loop. The handlers keep `sp` in step with what they own, so the
  // catch records it as a failure does; a handler whose callee grew the
  // stack meanwhile left `sp` outside the buffer, and the stack's own
  // record stands then.
  try {

enter_frame:
  if (!fp->code) return Value::nil();
  code = fp->code.get();
  // Code whose hot form waits for its first run (CodeObject::hot_deferred)
  // gets it here, the one place every first run of it passes.
  if (plain && !stepping && (runs_hot(*fp) || (code->hot_deferred && fp->code->take_deferred_hot_form() && runs_hot(*fp)))) {
    note_poll_budget(vm, flags ? countdown : budget);
    exit = LoopExit::Switch;
    return Value::nil();
  }
  // A frame the recorded function called runs hot when nothing but the
  // recording is on.
  if (__builtin_expect(flags == kRecording, 0) && !stepping && runs_beside_recording(vm) && runs_hot(*fp)) {
    note_poll_budget(vm, flags ? countdown : budget);
    exit = LoopExit::Switch;
    return Value::nil();
  }
  bytecode = code->bytecode.data();
  end = bytecode + code->bytecode.size();
  stack = &fp->stack;
  sp = stack->top_ptr();
  // A record past the end (a frame whose code was replaced) ends at once.
  pc = bytecode + std::min<std::uint64_t>(fp->ip, code->bytecode.size());
  if (code->bounds.refused()) {
    BRISEL_FAIL(VMError::runtime_error("WeirdError: refused code object: " +
                                       brisel::vm::describe_code_defect(*code->bounds.defect, code->bytecode)));
  }
  if (fp->locals.size() < code->nlocals) {
    BRISEL_FAIL(VMError::runtime_error("WeirdError: code object '" + code->name + "' needs " +
                                       std::to_string(code->nlocals) + " local slots, the frame has " +
                                       std::to_string(fp->locals.size())));
  }
  proven_ = code->bounds.in_range();
  stack_proven_ = code->bounds.stack_exact && !fp->heights_unproven;
  // With an exact bound the stack never grows past it while the frame runs.
  if (stack_proven_) {
    stack->reserve_more(code->bounds.max_stack);
    sp = stack->top_ptr();
  }
  locals = fp->locals.data();
  nlocals = fp->locals.size();

// Fetches the next instruction into `ins` (or ends the code).
#define BRISEL_FETCH()                                       \
  do {                                                       \
    if (__builtin_expect(pc >= end, 0)) goto end_of_code;    \
    ins = *pc++;                                             \
  } while (0)

  if (stepping) {
    // One instruction, then back to the hot loop (`turn` yields).
    stepping = false;
    flags |= kYield;
    budget = 1;
    BRISEL_FETCH();
    goto* kLabels[static_cast<std::uint8_t>(ins.opcode)];
  }
  BRISEL_NEXT();

turn:
  if (flags & kYield) {
    BRISEL_SYNC();
    exit = LoopExit::Switch;
    return Value::nil();
  }
  if (flags == 0) {
    // The interrupt poll, every kPollInterval instructions.
    if (interrupted()) BRISEL_FAIL(take_interrupt());
    budget = countdown;
    // A JIT hook that closed a recording leaves the frame here (its flags
    // set the budget to 1): a frame the hot loop runs goes back to it.
    if (__builtin_expect(plain && vm.jit_enabled, 0) && runs_hot(*fp)) {
      BRISEL_SYNC();
      exit = LoopExit::Switch;
      return Value::nil();
    }
    BRISEL_FETCH();
    goto* kLabels[static_cast<std::uint8_t>(ins.opcode)];
  }
  // The switches that are usually off: a pause after the last instruction,
  // then the trace line, ledger label, profile count and pause decision.
  budget = 1;
  if ((flags & kPausePending) && !pause_stands(vm)) flags &= ~kPausePending;
  if (flags & kPausePending) {
    flags &= ~kPausePending;
    BRISEL_SYNC();
    // The debugger reads the module's names from the scope.
    write_back_outermost_frame(vm, &host, *fp);
    if (auto e = debug_pause(vm, *fp, paused_at)) BRISEL_FAIL(std::move(*e));
    BRISEL_RESYNC();
    flags = rare_switches(vm);
    if (flags == 0) budget = countdown;
  }
  BRISEL_FETCH();
  if (--countdown == 0 && interrupted()) BRISEL_FAIL(take_interrupt());
  vm.current_start_byte = start_byte_at(*code, BRISEL_IP() - 1);
  if (rare_step(vm, flags, ins, BRISEL_IP() - 1, stack_size())) {
    flags |= kPausePending;
    paused_at = vm.current_start_byte;
  }
  if (flags & kRecording) {
    // The trace recorder sees the instruction before its handler runs.
    stack->set_top(sp);
    if (!record_instruction(vm, *fp, ins, BRISEL_IP() - 1)) {
      flags = rare_switches(vm) | (flags & (kPausePending | kYield));
    }
    BRISEL_RESYNC();
  }
  goto* kLabels[static_cast<std::uint8_t>(ins.opcode)];

// The JIT's loop hooks (loop_traces.h). A hook may open or close a
// recording, so the flags are taken anew after it: while one is open every
// frame stays in this loop (`plain` is false), and once it is closed a frame
// the hot loop runs goes back to it at the next turn.
#define BRISEL_JIT_FLAGS()                                              \
  do {                                                                  \
    const unsigned rare_ = rare_switches(vm);                           \
    flags = rare_ | (flags & (kPausePending | kYield));                 \
    budget = 1;                                                         \
    plain = rare_ == 0;                                                 \
  } while (0)
#define BRISEL_JIT_GO(call, otherwise)                                  \
  do {                                                                  \
    BRISEL_SYNC();                                                      \
    LoopHookResult hook_ = (call);                                      \
    BRISEL_RESYNC();                                                    \
    BRISEL_JIT_FLAGS();                                                 \
    if (!hook_) BRISEL_FAIL(std::move(hook_.error()));                  \
    if (*hook_) BRISEL_JUMP_TO(**hook_);                                \
    otherwise;                                                          \
  } while (0)
// A frame a recording left in this loop when it stopped inside a turn goes
// back to the hot loop at its next loop turn, not where it stopped: there
// the hot form may be inside a group of instructions it runs as one (a
// module name's `DupTop; StoreLocal; StoreScope` is a StoreLocal and a
// store from the slot), whose state the general loop's steps do not give.
// A loop's head is a place both forms share.
#define BRISEL_JIT_RESUME_HOT()                                                   \
  do {                                                                            \
    if (__builtin_expect(!plain && flags == 0, 0) && runs_hot(*fp)) BRISEL_JIT_FLAGS(); \
  } while (0)
// A turn the loop's mark lets pass (loop_marks.h) needs no hook while no
// recording is open.
#define BRISEL_JIT_BACK_EDGE()                                                                        \
  do {                                                                                                \
    if ((ins.arg >= code->bytecode.size() || bytecode[ins.arg].opcode != VMOpCode::ForRangeInt) &&    \
        (vm.trace_recording || !jit_turn_passes(vm, *code, ins.arg)))                                 \
      BRISEL_JIT_GO(jit_while_back_edge(vm, *fp, host, BRISEL_IP() - 1, ins.arg), (void)0);           \
    else                                                                                              \
      BRISEL_JIT_RESUME_HOT();                                                                        \
  } while (0)
#define BRISEL_JIT_FOR_RANGE_TURN()                                                                   \
  do {                                                                                                \
    if (vm.trace_recording || !jit_turn_passes(vm, *code, BRISEL_IP() - 1))                           \
      BRISEL_JIT_GO(jit_for_range_turn(vm, *fp, host, BRISEL_IP() - 1, ins.arg), BRISEL_NEXT());       \
    BRISEL_JIT_RESUME_HOT();                                                                          \
  } while (0)
#define BRISEL_JIT_CALL()                                             \
  do {                                                                \
    BRISEL_SYNC();                                                    \
    HostResult<bool> done_ = jit_call_hook(vm, host, *fp, ins.arg);   \
    BRISEL_RESYNC();                                                  \
    BRISEL_JIT_FLAGS();                                               \
    if (!done_) BRISEL_FAIL(std::move(done_.error()));                \
    if (*done_) BRISEL_NEXT();                                        \
  } while (0)
#define BRISEL_JIT_FOR_RANGE_EXIT()                        \
  do {                                                     \
    if (vm.trace_recording) {                              \
      jit_for_range_exit(vm, BRISEL_IP() - 1, ins.arg);    \
      BRISEL_JIT_FLAGS();                                  \
    }                                                      \
  } while (0)
#define BRISEL_JIT_FOR_RANGE_STEP()                        \
  do {                                                     \
    jit_for_range_step(vm, BRISEL_IP() - 1, ins.arg);      \
    BRISEL_JIT_FLAGS();                                    \
  } while (0)

// The opcode families, one file each. Each is a part of this function:
// it sees the loop's locals and the stack helpers above.
#include "brisel_kiln/src/vm/core/cases/shared.inc"
#include "brisel_kiln/src/vm/core/cases/arith.inc"
#include "brisel_kiln/src/vm/core/cases/calls.inc"
#include "brisel_kiln/src/vm/core/cases/flow.inc"
#include "brisel_kiln/src/vm/core/cases/collections.inc"
#include "brisel_kiln/src/vm/core/cases/objects.inc"
#include "brisel_kiln/src/vm/core/cases/patterns.inc"

op_unhandled:
  BRISEL_FAIL(VMError::runtime_error("WeirdError: no handler for opcode " + std::string(opcode_name(ins.opcode))));

#include "brisel_kiln/src/vm/core/cases/frame.inc"

// A call past the frame depth limit, its operands back on the stack (the
// handler search or the end of the run releases them).
deep_call:
  BRISEL_FAIL(recursion_limit_error());

end_of_code: {
  pc = end;  // a jump past the end ends the code as the end does
  const Value result = pop_checked();
  BRISEL_SYNC();
  // The frame ends as a return ends it: its call-stack entry goes too.
  if (!fp->call_entry_pending && !vm.call_stack.empty()) vm.call_stack.pop_back();
  if (vm.frames.size() == 1) return result;
  // Back to the caller.
  if (fp->discard_result) {
    if (auto failed = return_discarding(vm, result, registry)) BRISEL_FAIL_IN_CALLER(std::move(*failed));
    fp = &vm.frames.top();
    goto enter_frame;
  }
  vm.frames.pop(registry);
  fp = &vm.frames.top();
  fp->stack.push_back(result);
  goto enter_frame;
}

  } catch (const std::bad_alloc&) {
    if (stack && !(sp >= stack->data() && sp <= stack->cap_ptr())) sp = stack->top_ptr();
    if (stack) BRISEL_FAIL(VMError::out_of_memory());
    return unexpected(VMError::out_of_memory());
  }

#undef BRISEL_TAKE_TOP
#undef BRISEL_FETCH
#undef BRISEL_JUMP_TO
#undef BRISEL_NEXT
#undef BRISEL_OPCODE
#undef BRISEL_TAIL_CALL_FAST
#undef BRISEL_DEEP_CALL
#undef BRISEL_ENTER_CALLEE
#undef BRISEL_TRUTH_RESULT
#undef BRISEL_ENTER_TOP
#undef BRISEL_RESYNC
#undef BRISEL_SYNC
#undef BRISEL_PROVEN
#undef BRISEL_FAIL_IN_CALLER
#undef BRISEL_FAIL
#undef BRISEL_IP
}

RunResult execute_frame(VM& vm, const Host& host) {
  // With a rare switch on, every frame runs on the general loop.
  const bool plain = dispatch_detail::rare_switches(vm) == 0;
  bool step = false;
  for (;;) {
    LoopExit exit = LoopExit::Done;
    // A recording opened by a JIT hook keeps every frame in the general loop,
    // but the frames a recorded function called, when nothing else is on.
    const bool hot = (plain && !vm.trace_recording) ||
                     (dispatch_detail::rare_switches(vm) == dispatch_detail::kRecording && runs_beside_recording(vm));
    RunResult r = hot && !step && runs_hot(vm.frames.top()) ? run_hot_loop(vm, host, exit)
                                                            : run_general_loop(vm, host, exit, hot, step);
    if (exit == LoopExit::Done) return r;
    step = exit == LoopExit::Step && !step_aside(vm, host);
  }
}

}  // namespace brisel::kiln::vm
