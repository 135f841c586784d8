// Process mode of the standalone host's ND broadcasts: one self-contained
// task per element for the host's worker processes (nd/worker_process.h).
//
// The batch is declined (the caller runs it on the thread pool) while
// nothing of it has run: a callable that is no VMFunction or has no encoded
// body, a capture or seed without a frozen form, a program function that
// shadows a Python builtin, struct types with traits, bases or abstract
// methods, methods that cannot be exported, no worker command, a pool that
// cannot be started. Once the tasks went to the workers, an element they
// gave no result for (an Err reply: its failure, or a result with no frozen
// form such as a function; a crashed worker, an empty slot) is run again by
// the caller, and only that element: the others' side effects are not run
// twice, and the program sees what thread mode gives.
// The pool is made on first use (one worker per processor) and lives with
// the host; the interpreter lock is kept while the workers run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_kiln/src/nd/worker_process.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

struct VMHost;

// One outcome per element (borrowed objects), in order: its frozen result,
// or why the workers gave none; none when the batch is declined. When the
// program was interrupted while the workers ran, `*interrupted` is set, the
// Python error (the KeyboardInterrupt) is pending and the result is an
// error.
Result<std::optional<std::vector<nd::TaskOutcome>>, std::string> run_nd_on_worker_pool(
    VMHost& host, const std::vector<PyObject*>& elements, PyObject* func, bool* interrupted);

}  // namespace brisel::kiln::vm
