// ND recursion calls that run inline as VM frames.
//
// A `Call` whose callee is an ND recursion handle (NDVmRecur) runs the
// handle's function in a new frame with the handle appended to the
// arguments, unless the handle is already 300 calls deep (the thread's
// ND-depth flag is set and the call fails) or its memo answers the call.
// Each such frame gets one record; the return of that frame closes it
// (`finish_nd_recur_frame`), storing the result in the memo when the call
// memoizes. A frame that ends by an error instead has its records dropped by
// the frame driver as it unwinds the frame, so that a later return at the
// same depth never closes them with its own result. A record whose frame
// returned without the driver seeing the return is closed, without storing,
// by the next ND call or return at a shallower depth.
//
// Closing a record, in any of these ways, lowers its handle's depth again.
#pragma once

#include <cstdint>
#include <span>

#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/ops/calls.h"

namespace brisel::kiln::vm {

struct NDCallRecord {
  bool memoize = false;
  PyObject* memo_key = nullptr;   // owned reference: the first argument (memoize only)
  PyObject* recur = nullptr;      // owned reference
  std::uint64_t frame_depth = 0;  // vm.frames.size() while the call's frame runs

  NDCallRecord() = default;
  NDCallRecord(const NDCallRecord&) = delete;
  NDCallRecord& operator=(const NDCallRecord&) = delete;
  // Lowers the handle's depth (with the interpreter lock on the handle's
  // thread); the references go through the deferred release.
  ~NDCallRecord();
};

// Call of an NDVmRecur `handle` (borrowed) with `args` (taken over) from the
// running frame `caller`: a frame to enter, or the memo's answer.
CallResult call_nd_recur(VM& vm, const Host& host, Frame& caller, PyObject* handle, std::span<const Value> args);

// Closes the record of the frame that returns `result` (borrowed), if it
// started one: the record is popped, `result` stored in the memo when the
// call memoizes, and its handle released.
void finish_nd_recur_frame(VM& vm, Value result);
// Drops, without storing anything, the records of frames at `depth` and
// deeper (frames that end by an error).
void drop_nd_calls_from(VM& vm, std::uint64_t depth);

}  // namespace brisel::kiln::vm
