// Run entries and the frame driver.
//
// `run_standalone` runs one code object on a VM with a host: it pushes the
// first frame, binds the arguments, clears the last
// error and the call stack, lends the VM's tables to the thread and drives
// the frames. On exit it restores the thread's symbol table and enum
// registry and leaves the function table and struct registry pointing at
// the VM, so that the caller can still convert the result; a failed run
// records its last-error context. Every frame left is taken off.
//
// `run_frames` is the only caller of the loop; it runs vm.frames from the
// top. A value ends the drive. Every error is first offered to the handlers
// of the failing frame; a catchable one nobody there takes goes to its
// callers, innermost first (the unwound frames are taken off, their
// call-stack entries and ND call records with them), and resumes the first
// caller whose handler takes it. A `Return` signal no finally block takes
// completes a return to the caller (pushing the value unless the finished
// frame discards its result). Any other error ends the run; an uncaught one leaves the call
// stack as it was where it arose, for the error report.
#pragma once

#include <memory>
#include <vector>

#include "brisel_kiln/src/vm/core/dispatch.h"

namespace brisel::kiln::vm {

RunResult run_frames(VM& vm, const Host& host);

// The references of `args` move into the new frame.
RunResult run_standalone(VM& vm, SharedCode code, std::vector<Value> args, const Host& host,
                         std::shared_ptr<NativeClosureScope> closure = nullptr);

}  // namespace brisel::kiln::vm
