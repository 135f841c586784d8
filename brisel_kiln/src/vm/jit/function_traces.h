// The JIT hooks of calls and returns: pure callees are summarised for the
// inliner, calls are counted per function, a hot function called through a
// VMFunction object is recorded from its entry to its return, and later
// such calls with Int arguments run its compiled code without a frame.
//
// The handlers call these only while the JIT is on (the call hook) or a
// recording is open (the return hook), and take their flags anew after.
#pragma once

#include <cstdint>

#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"

namespace brisel::kiln::vm {

// Before a Call with `argc` arguments above the callee on the frame's
// stack. True when compiled code completed the call: the callee and the
// arguments are gone from the stack and the result is on it.
HostResult<bool> jit_call_hook(VM& vm, const Host& host, Frame& frame, std::uint32_t argc);
// The call hook's whole work for a callee that is a function value (it is
// counted, never recorded or run compiled), done without the frame: true
// when `callee` is one, so that the hot loop need not leave for the
// general one.
bool jit_count_function_value_call(VM& vm, Value callee);

// At a Return, before the caller resumes: whether it ends the function
// recording that is open.
bool jit_return_ends_trace(const VM& vm);
// After the caller resumed from such a return: the trace is finished,
// compiled and registered.
void jit_finish_function_trace(VM& vm);

}  // namespace brisel::kiln::vm
