// Exception handlers of a frame: the handler search that the frame driver,
// Return, Break and Continue run, and the out-of-line parts of Raise,
// CheckExcMatch and LoadException.
//
// Catchable errors (the text kinds and UserException) stop at the top
// handler of a frame; uncatchable ones (StackUnderflow, FrameOverflow,
// Interrupted, Exit and the Return, Break and Continue signals) meet only
// finally handlers, and except handlers above them are discarded. A finally
// block entered for an uncatchable error keeps the error itself in the
// frame's pending unwind, so that ResumeUnwind raises it unchanged.
#pragma once

#include <cstdint>

#include "brisel_kiln/src/vm/frame/vm.h"

namespace brisel::kiln::vm {

bool is_catchable(const VMError& error);
// The record of a catchable error; an uncatchable one gives a RuntimeError
// record whose message is its debug form.
ExceptionInfo exception_info_from_error(const VMError& error);

// Offers `error` to the frame's handlers. True when one took over: the
// frame's ip is the handler's target. A Return error's value is then on the
// operand stack (the caller must not release it with the error).
bool handle_exception(VM& vm, Frame& frame, const VMError& error);

// The error Raise (any argument but 1) leaves the frame with, built from
// the popped value; the value is released.
VMError error_from_raised_value(Value v, StructRegistry* registry);
// Whether the current exception counts as the text of `constant`.
bool exception_matches(const Frame& frame, Value constant);
// The value LoadException pushes (a new reference).
Value load_exception(const Frame& frame, bool three_items);

}  // namespace brisel::kiln::vm
