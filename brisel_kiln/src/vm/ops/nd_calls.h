// The records of ND recursion calls that run inline as VM frames.
//
// A call of an ND recursion handle inside the VM pushes one record for the
// frame it starts; the return of that frame closes it
// (`finish_nd_recur_frame`). A frame that ends by an error instead has its
// records dropped by the frame driver as it unwinds the frame, so that a
// later return at the same depth never closes them with its own result.
#pragma once

#include <cstdint>

#include "brisel_kiln/src/vm/core/vm.h"

namespace brisel::kiln::vm {

struct NDCallRecord {
  bool memoize = false;
  std::int64_t memo_key = 0;
  PyObject* recur = nullptr;      // owned reference
  std::uint64_t frame_depth = 0;  // vm.frames.size() while the call's frame runs

  NDCallRecord() = default;
  NDCallRecord(const NDCallRecord&) = delete;
  NDCallRecord& operator=(const NDCallRecord&) = delete;
  // The reference goes through the deferred release.
  ~NDCallRecord();
};

// Closes the record of the frame that returns `result` (borrowed), if it
// started one: the record is popped and its handle released.
void finish_nd_recur_frame(VM& vm, Value result);
// Drops, without storing anything, the records of frames at `depth` and
// deeper (frames that end by an error).
void drop_nd_calls_from(VM& vm, std::uint64_t depth);

}  // namespace brisel::kiln::vm
