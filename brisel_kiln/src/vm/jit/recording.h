// The interpreter's side of trace recording: what the general loop does for
// each instruction while a trace is recorded (the `kRecording` bit of its
// flags word, so that with no recording open the loops pay nothing).
//
// The hook runs before each instruction's handler. At call depth 0 (the
// recorded frame itself; the instructions of frames it calls are not
// recorded) it offers the instruction to the recorder (record_opcode) and
// records what the instruction will do where the trace depends on it:
//   LoadConst    the constant (an Int, a Bool as 0/1, a float; 0 for others)
//   LoadGlobal   nothing for a pure builtin's name, else a fallback
//   StoreScope   the store through a trace slot, which the frame's local of
//                that number then holds as well
//   JumpIfFalse, JumpIfTrue
//                the branch guard of the way the condition goes
//   Call         of VM code: the call (CallSelf, CallPure or a fallback);
//                of a Python callable: its trace form by __qualname__
// and, at the instruction after a LoadScope, the value it pushed (an Int
// through a trace slot, a function value as a name guard).
//
// Values a trace cannot give back as they were are refused with a fallback,
// so that the trace is never compiled: a Bool or nil loaded from a local
// (compiled code would hand it back as an Int), a store of anything but an
// Int or a float into a local or a scope name (a comparison's Bool, a text
// whose constant the trace holds as 0), a function trace returning such a
// value, and a scope load of anything but an Int or a callable (the trace
// would miss the value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "brisel_core/src/jit/inliner.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/vm.h"

namespace brisel::kiln::vm {

// Opens a recording on the VM's recorder, which has just been started. The
// frame of the next instruction the loop runs is the recorded one (the loop's
// own frame for a loop trace, the callee's for the call being made), and its
// frame-stack height is call depth 0. The loop that runs next must run the
// general loop with its flags taken anew (rare_switches).
void begin_recording(VM& vm);

// While a function is recorded, the frames its recorded frame called record
// nothing (only the recorded frame's instructions make the trace): they may
// run in the hot loop (the recorded frame itself keeps to the general loop:
// record_instruction). True for the top frame of such a recording above
// the recorded one.
inline bool runs_beside_recording(const VM& vm) {
  return vm.trace_recording && vm.traced_function && vm.recording_base_frames != 0 &&
         vm.frames.size() > vm.recording_base_frames;
}

// Stops the recording without a trace: the recorder drops it, the VM's
// recording switches are cleared.
void abandon_recording(VM& vm);

// The hook before the instruction `ins` at `index` of `frame`, the frame's
// operand stack up to date. It may extend the frame's locals (StoreScope).
// False when no recording is open after it: the loop takes its flags anew.
bool record_instruction(VM& vm, Frame& frame, Instruction ins, std::uint64_t index);

// The code's instructions, its constants (Ints and floats; others kept in
// place as Other), names and counts, as the recorder and the inliner read
// them.
std::shared_ptr<const brisel::jit::CalleeSummary> code_summary(const CodeObject& code);

// The stable id of a code object: "fn_" and the hash of its instructions,
// name and parameter count.
std::string function_hash_id(const CodeObject& code);

}  // namespace brisel::kiln::vm
