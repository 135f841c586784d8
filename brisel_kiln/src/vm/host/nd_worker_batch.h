// Process mode of the standalone host's ND broadcasts: one self-contained
// task per element for the host's worker processes (nd/worker_process.h).
//
// The batch is declined (the caller runs it on the thread pool) whenever it
// cannot be shipped or does not come back whole: a callable that is no
// VMFunction or has no encoded body, a capture or seed without a frozen
// form, a program function that shadows a Python builtin, struct types with
// traits, bases or abstract methods, methods that cannot be exported, no
// worker command, a worker that fails to start, to take its tasks or to
// answer them, an Err reply. No failure of this road reaches the program.
// The pool is made on first use (one worker per processor) and lives with
// the host; the interpreter lock is kept while the workers run.
#pragma once

#include <optional>
#include <vector>

#include "brisel_kiln/src/freeze/frozen_value.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

struct VMHost;

// One frozen result per element (borrowed objects), in order; none when
// the batch is declined, or when the program was interrupted while the
// workers ran: then `*interrupted` is set and the Python error (the
// KeyboardInterrupt) is pending.
std::optional<std::vector<freeze::FrozenValue>> run_nd_on_worker_pool(VMHost& host,
                                                                      const std::vector<PyObject*>& elements,
                                                                      PyObject* func, bool* interrupted);

}  // namespace brisel::kiln::vm
