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
// Two loops share the frames (core/loops.h): the hot loop runs proven code
// on its common paths with its state in registers and hands any other
// instruction to the general loop for one step; the general loop runs every
// opcode with every check, and every frame while a rare switch is on.
// Dispatch is threaded in both: one indirect jump per instruction through a
// table of labels indexed by the opcode byte, built from the rows of
// brisel_core/src/vm/opcode_table.h. The general loop tests every index that
// the bounds analysis did not prove; each out-of-range index gets its
// defined outcome (nil, or the documented error). Code the analysis refuses
// does not run.
// The switches that are usually off (trace line, object-table ledger label,
// opcode profile, the debugger's pause decision and pause, trace recording)
// cost one decrement and test per instruction, shared with the interrupt
// poll.
//
// Every opcode's handler lies in the case file its family names (the
// family column of opcode_table.h): core/cases/<family>.inc, each a part of
// the loop function; cases/shared.inc holds the handlers whose one text
// both loops run (constants, locals, globals, DupTop, Jump, JumpIfNone,
// iteration, items, method calls, sequence and string building, calls). An
// opcode without a
// handler ends the run with the RuntimeError "WeirdError: no handler for
// opcode {name}".
#pragma once

#include "brisel_core/src/common/result.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"

namespace brisel::kiln::vm {

using RunResult = brisel::Result<Value, VMError>;

// Needs the interpreter lock for Globals, Locals and every conversion of a
// Python value; the result's reference belongs to the caller.
RunResult execute_frame(VM& vm, const Host& host);

}  // namespace brisel::kiln::vm
