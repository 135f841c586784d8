// The worker's side of process-mode ND work: the loop of `brisel worker`,
// which reads requests from one descriptor and writes replies to another
// until its input ends or Shutdown arrives.
//
// Each task runs on a VM and host of its own (nothing of one task reaches
// the next): the task's struct types are defined, its globals and then its
// captures bound by name, its function rebuilt from the encoded body and
// applied to the seed as the parent's thread mode would apply it (one
// parameter: `~>`, two: `~~` with a recursion handle). The reply is Ok with
// the frozen result, or Err with the failure's text.
//
// The reply descriptor carries frames only: the serve entry moves the
// process's standard output onto standard error first, so that what the
// program prints cannot corrupt the stream. Interpreter lock held.
#pragma once

#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_kiln/src/nd/worker_protocol.h"

namespace brisel::kiln::nd {

// One task's result, or the text of its failure.
Result<FrozenValue, std::string> run_worker_task(const WorkerTask& task);

// Serves requests on standard input, replies on what was standard output
// (which then points at standard error). A request longer than
// kMaxWorkerMessage, or one that does not decode, gets an Err reply and the
// loop goes on. 0 when the input ended or Shutdown came, 1 when the input
// ended inside a request or a write failed.
int serve_worker();

// The request loop of serve_worker on descriptors of the caller's:
// requests from `in`, replies to `out`; the same answers and results.
int serve_requests(int in, int out);

}  // namespace brisel::kiln::nd
