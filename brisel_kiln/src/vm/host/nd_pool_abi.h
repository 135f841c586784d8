// The calling convention between the interpreter and the thread pool
// library (brisel_kiln/ndpool/), which holds everything of oneTBB.
//
// The pool lives in a library of its own, loaded on the first parallel
// broadcast: oneTBB and the C++ runtime it needs are shared libraries whose
// loading and symbol binding would otherwise be paid by every start of the
// interpreter, broadcasts or not. Only C types cross, so the two sides need
// not share a C++ runtime (the extension modules carry their own).
#pragma once

#include <stddef.h>

extern "C" {

// One unit: element `index` of the batch `ctx`.
typedef void (*brisel_ndpool_unit)(void* ctx, size_t index);

// Called by the waiting caller every few milliseconds while the units run
// (the caller's chance to notice a Ctrl-C and tell its units to stop).
typedef void (*brisel_ndpool_poll)(void* poll_ctx);

// Runs unit(ctx, i) for every i below n on the pool and returns 0 when all
// have run. `nested` is set when the caller is itself a unit on a pool
// thread: the units then join the running work instead of waiting for it
// (and `poll` is not called). Nonzero, with no unit run, when the pool has
// no thread and can make none (an address-space limit): the caller runs the
// units itself. `poll` may be null.
typedef int (*brisel_ndpool_run_fn)(size_t n, brisel_ndpool_unit unit, void* ctx, int nested,
                                    brisel_ndpool_poll poll, void* poll_ctx);

}

// The library's file name (next to the image holding the interpreter) and
// the name of its one entry point, of type brisel_ndpool_run_fn.
#define BRISEL_NDPOOL_FILE "brisel-ndpool.so"
#define BRISEL_NDPOOL_ENTRY "brisel_ndpool_run"
