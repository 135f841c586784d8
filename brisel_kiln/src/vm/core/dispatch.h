// The interpreter loop.
//
// `execute_frame` runs the VM's top frame and every frame its calls make
// current, until the bottom frame returns a value, or an error or a control
// signal ends the run of the running frame; calls between VM functions
// never recurse on the native stack. Frames stay in place on vm.frames:
// the loop holds a pointer to the running one. After an error the frame
// stays usable (the top of vm.frames): its `ip` names the
// instruction after the failing one and its stack holds what the
// instruction left, so that the driver can search handlers and resume.
//
// Dispatch is threaded: one indirect jump per instruction through a table
// of labels indexed by the opcode byte, built from the rows of
// brisel_core/src/vm/opcode_table.h. For code whose bounds analysis proved
// every argument in range, the constant, slot and name handlers skip their
// index tests (one test of a flag the frame entry sets); other code gets the
// tests, and each out-of-range index its defined outcome (nil, or the
// documented error). Code the analysis refuses does not run.
// The switches that are usually off (trace line, object-table ledger label,
// opcode profile, the debugger's pause decision and pause) cost one test of
// one flags word per instruction, the interrupt poll one test of the
// instruction counter's low 16 bits.
//
// The core opcodes (Nop, Breakpoint, LoadConst, LoadLocal, StoreLocal,
// LoadGlobal, PopTop, DupTop, RotTwo, the seven jumps, PushBlock, PopBlock,
// Break, Continue, Halt, Exit, Globals and Locals) are handled in
// dispatch.cpp; every other family has its handlers in one file
// ops_<family>.inc, which is part of the loop function. An opcode without a
// handler ends the run with the RuntimeError "WeirdError: no handler for
// opcode {name}".
#pragma once

#include "brisel_core/src/common/result.h"
#include "brisel_kiln/src/vm/core/vm.h"
#include "brisel_kiln/src/vm/host.h"

namespace brisel::kiln::vm {

using RunResult = brisel::Result<Value, VMError>;

// Needs the interpreter lock for Globals, Locals and every conversion of a
// Python value; the result's reference belongs to the caller.
RunResult execute_frame(VM& vm, const Host& host);

}  // namespace brisel::kiln::vm
