// Letting other Python threads run while a program computes. A program of
// pure VM code (or of compiled traces) calls no Python, so without this a
// debugger's waits, a watchdog thread or a timer thread would stall until
// the run ends. Called by the interrupt poll of both loops and after each
// run of compiled code (a long compiled loop leaves its code now and then
// at a loop head for it, as a failed guard there would).
#pragma once

#include "brisel_kiln/src/vm/frame/vm.h"

namespace brisel::kiln::vm {

// Once per switch interval (5 ms, as the interpreter's own): the frame
// records are up to date, the module's names written back, and the
// interpreter lock given up for a moment. Does nothing on a thread that
// does not hold the lock.
void let_other_threads_run(VM& vm);

}  // namespace brisel::kiln::vm
