// Process mode of the standalone host's ND broadcasts: one self-contained
// task per element for the host's worker processes (nd/worker_process.h).
//
// The batch is declined (the caller runs it on the thread pool) only while
// nothing of it has run: a callable that is no VMFunction or has no encoded
// body, a capture or seed without a frozen form, a program function that
// shadows a Python builtin, struct types with traits, bases or abstract
// methods, methods that cannot be exported, no worker command, a pool that
// cannot be started. Once the tasks go to the workers, a failure (an Err
// reply, a crashed worker, an empty slot) is the batch's error
// (run_worker_batch's texts): running the batch again elsewhere would run
// the side effects of the elements done so far twice.
// The pool is made on first use (one worker per processor) and lives with
// the host; the interpreter lock is kept while the workers run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_kiln/src/freeze/frozen_value.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

struct VMHost;

// One frozen result per element (borrowed objects), in order; none when
// the batch is declined; the workers' failure text once it was sent. When
// the program was interrupted while the workers ran, `*interrupted` is set
// and the Python error (the KeyboardInterrupt) is pending.
Result<std::optional<std::vector<freeze::FrozenValue>>, std::string> run_nd_on_worker_pool(
    VMHost& host, const std::vector<PyObject*>& elements, PyObject* func, bool* interrupted);

}  // namespace brisel::kiln::vm
