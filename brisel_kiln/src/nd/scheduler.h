// NDScheduler: runs scheduler-driven ND recursion. The user's lambda
// `nd_lambda(value, recur)` is called with a seed and an NDRecur handle, and
// every call of the handle comes back as `submit_recursive`.
//
// "sequential" and "thread" both run the lambda on the calling thread (they
// differ only in the handles' mode tag); "process" hands the one top-level
// call to a spawn-started ProcessPoolExecutor prepared by brisel.nd's
// _worker_init and falls back to running in process when the seed cannot be
// pickled, the context shadows a builtin, the pool cannot be built (never
// tried again) or the worker's call fails.
//
// The memo (with memoize_enabled) is a dict keyed by the seed itself, as the
// VM's recur handles key theirs: two seeds share a result only when they are
// equal, never because their hashes agree (hash(-1) == hash(-2) in Python,
// and a list's str can equal a string). A seed that cannot be hashed is not
// memoized: the lambda runs for it every time.
//
// At most 300 `submit_recursive` calls may be in progress on one scheduler;
// the 301st raises RecursionError "maximum ND recursion depth exceeded".
// The scheduler is bound to its creating thread.
#pragma once

#include <cstdint>

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::nd {

inline constexpr std::uint64_t kMaxSchedulerDepth = 300;

PyTypeObject* type_object_NDScheduler();

}  // namespace brisel::kiln::nd
