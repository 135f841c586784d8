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
