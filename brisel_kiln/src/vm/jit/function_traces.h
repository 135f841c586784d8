// The JIT hooks of calls and returns: pure callees are summarised for the
// inliner, calls are counted per function, and a hot function is recorded
// from its entry to its return and compiled. Later calls through a
// VMFunction object with Int arguments run its compiled code without a
// frame; a function value's compiled code runs where a compiled loop calls
// it.
//
// The handlers call these only while the JIT is on (the call hook) or a
// recording is open (the return hook), and take their flags anew after.
#pragma once

#include <cstdint>

#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"

namespace brisel::kiln::vm {

// Before a Call with `argc` arguments above the callee on the frame's
// stack. True when compiled code completed the call: the callee and the
// arguments are gone from the stack and the result is on it.
HostResult<bool> jit_call_hook(VM& vm, const Host& host, Frame& frame, std::uint32_t argc);
// The call hook's work for a callee that is a function value, done without
// the frame: it is counted (a hot one with one test). True when the hot
// loop may make the call itself: `callee` is a function value, or a Python
// callable that is no VMFunction (a builtin: the hook has nothing to do
// for it); false for other callees and for the call that made a function
// value hot, which the general loop's hook then records. `next` follows
// the call's instruction in the running code's hot form: where the hook has
// nothing to do for the callee (a builtin, a hot function value it passes,
// a recursive one's call from its own code) that instruction becomes a
// CallPassed (hot_code.h), which the hot loop makes without asking again.
bool jit_count_function_value_call(VM& vm, Value callee, const Instruction* next);

// At a Return, before the caller resumes: whether it ends the function
// recording that is open.
bool jit_return_ends_trace(const VM& vm);
// After the caller resumed from such a return: the trace is finished,
// compiled and registered.
void jit_finish_function_trace(VM& vm);

}  // namespace brisel::kiln::vm
