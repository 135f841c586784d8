// The two forms of the interpreter loop, for execute_frame (dispatch.cpp).
//
// The hot loop (hot_loop.cpp) runs code whose bounds analysis proved every
// index and every stack height, and has handlers only for what such code
// does most: the inline paths of locals, constants, jumps, number
// arithmetic and comparisons, VM-function calls and returns, range loops,
// struct fields. It is small enough for the compiler to keep its state in
// registers. Any instruction it has no path for it hands to the general
// loop (dispatch.cpp) for one step, untouched; the general loop runs every
// opcode with every check, and every frame while a rare switch (trace,
// profile, debugger, ledger label, trace recording) is on.
//
// Both loops keep the same frame records (vm.frames), so that either can
// take up a frame where the other left it.
//
// The handler contract. A handler is the code behind one opcode's label in
// a loop function (the case files, core/cases/*.inc, and the hot loop's own
// handlers). On entry it may assume:
//   - `ins` is the instruction being run and `pc` points past it; `fp` is
//     the running frame, `code` its code object, `locals`/`nlocals` its
//     slots and `sp` the top of its operand stack. The frame's record
//     (fp->ip, its stack's top) is stale: only the loop's locals are true.
//   - In the hot loop, and in the general loop when BRISEL_PROVEN is true,
//     the bounds analysis proved every index the argument names (constant,
//     name, slot, jump target, pattern, spec) and every stack height, so
//     the handler reads them unchecked; otherwise it checks each and fails
//     with the documented error.
//   - The interpreter lock is held, and the thread's current tables are the
//     running VM's.
// It leaves in exactly one of these ways:
//   - BRISEL_NEXT() (or BRISEL_JUMP_TO(target)): done, on to the next
//     instruction; the stack holds what the opcode's row in opcode_table.h
//     says it pushes.
//   - BRISEL_FAIL(error): the instruction failed; the frame's record is
//     brought up to date so that the driver can search the handlers and
//     resume at fp->ip, the stack holding what the handler left.
//   - Entering or leaving a frame (BRISEL_ENTER_TOP, BRISEL_ENTER_CALLEE,
//     a return): the record is synced first (BRISEL_SYNC) and the loop's
//     locals are read back from the new top frame.
//   - Hot loop only: `goto step` before it has changed anything (stack,
//     slots, counts), when it has no path for its operands; the general
//     loop then runs the same instruction as it stands.
// Anything that may run Python or another frame (a host operation, a
// Python call, a struct method) may move the frame stack and the operand
// stack: the handler syncs before the call and reads back (BRISEL_RESYNC)
// after. A handler owns the words it pops: it releases or passes on each
// one, and pushes only words it owns. Switches that are usually off (trace,
// profile, debugger, ledger label) are tested once per instruction, in one
// flags word, outside the handlers.
#pragma once

#include <cstdint>

#include "brisel_kiln/src/vm/core/dispatch.h"

namespace brisel::kiln::vm {

// How a loop's run ended.
enum class LoopExit : std::uint8_t {
  Done,    // the result (or error) is the run's
  Switch,  // the top frame wants the other loop
  Step,    // the general loop must run the top frame's next instruction
};

// Instructions between two interrupt polls. vm.instruction_count advances
// by whole intervals at each poll; its low bits count the instructions run
// since, so that a run that ends (or hands over to the other loop) before
// the poll leaves its progress to the next.
inline constexpr std::uint32_t kPollInterval = 0x10000;

// The poll itself: whether another thread asked for an interrupt (the
// request is taken) or a Python signal handler raised (Ctrl-C; the
// exception is left pending). Out of line: it runs once per interval.
__attribute__((noinline)) bool interrupt_pending(VM& vm);
// The run's error after interrupt_pending said yes: the pending Python
// exception (taken; KeyboardInterrupt is the VM's Interrupted), or
// Interrupted when none is pending.
__attribute__((noinline, cold)) VMError take_interrupt();

inline std::uint32_t poll_budget(const VM& vm) {
  return kPollInterval - static_cast<std::uint32_t>(vm.instruction_count & (kPollInterval - 1));
}
inline void note_poll_budget(VM& vm, std::uint32_t left) {
  // `left` is 0 only just after a poll, when nothing has run since.
  vm.instruction_count =
      (vm.instruction_count & ~std::uint64_t{kPollInterval - 1}) | ((kPollInterval - left) & (kPollInterval - 1));
}

// The source position of instruction i (0 past a short line table).
inline std::uint32_t start_byte_at(const CodeObject& code, std::uint64_t i) {
  return i < code.line_table.size() ? code.line_table[i] : 0;
}

// Whether the frame can run on the hot loop: its code is proven and no
// path runs off its end (so that the hot loop need not test for the end
// before each instruction).
inline bool runs_hot(const Frame& frame) {
  const CodeObject* code = frame.code.get();
  return code && code->bounds.runs_unchecked && !frame.heights_unproven && frame.locals.size() >= code->nlocals;
}

// Whether a frame just made for `code` (frame_slot_count slots, an empty
// stack) runs hot: runs_hot without the tests such a frame passes anyway.
inline bool fresh_frame_runs_hot(const CodeObject* code) {
  return code->bounds.runs_unchecked && code->nlocals <= kMaxFrameLocals;
}

RunResult run_hot_loop(VM& vm, const Host& host, LoopExit& exit);
// `plain`: no rare switch is on, so that hot frames go back to the hot loop;
// `one_step`: the top frame's next instruction only, then back.
RunResult run_general_loop(VM& vm, const Host& host, LoopExit& exit, bool plain, bool one_step);

}  // namespace brisel::kiln::vm
