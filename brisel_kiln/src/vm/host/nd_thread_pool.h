// `~>` and `~~` broadcasts of the standalone host on the process's
// work-stealing thread pool (oneTBB, in a library of its own loaded on the
// first broadcast: vm/host/nd_pool_abi.h).
//
// The calling thread captures the host's globals (one snapshot), its value
// context and the memoize flag, gives up the interpreter lock and lets the
// pool run one unit per element: a pool thread takes the lock for its unit,
// runs it over a fresh copy of the globals with the captured value context
// installed, and puts its own globals, value context and ND depth flag back
// afterwards (the calling thread may run units too). So an element's global
// writes are seen neither by the other elements nor by the host. Every
// element runs, also after another has failed; the result keeps the input
// order, and the first failed element in that order gives the error:
// RuntimeError with "{qualified exception class}: {message}".
// A `~>` whose function's code qualifies (vm/core/lockless_run.h: numbers,
// struct instances the run makes, calls of such code, module names holding
// numbers, functions, struct types, lists, tuples or builtins on numbers;
// a small list read from a snapshot, a large one and the builtins with the
// lock taken for those steps alone) runs its number elements without the
// lock and without the globals' copy, on a program read from the snapshot
// (nd_lockless_program.h); an element whose run leaves what it can do alone
// runs again as above, and so gives the result or the error it would have
// given there. A result that is an instance is made an object once the
// lock is back. Nothing those runs touch is shared but the program, which
// is only read while the pool runs, the stop flag (atomic) and the
// program's large lists, read only with the lock held; their registers and
// instances are the thread's own (thread_local). The program's objects are
// held (one reference each) until the results are made. A small list that
// changed while the units ran (its snapshot no longer holds) makes every
// element that finished without the lock run again the ordinary way, in
// order on the calling thread, once the pool is done.
// Elements that hold the lock all through once they have it
// (nd_lockless_program.h: nd_elements_keep_the_lock) gain nothing from more
// threads: when none of them runs without the lock, the units run in order
// on the calling thread, the lock held; otherwise the units that need the
// lock take a native mutex of the broadcast first (never while holding the
// lock, and given up after it), so that one pool thread at a time waits for
// it and none asks the holder to hand it over at every switch interval.
// Python's cyclic collection is held back while the units run (it would
// release thread-bound objects on a pool thread). A pool library that
// cannot be loaded fails the broadcast with RuntimeError before any unit.
#pragma once

#include <vector>

#include "brisel_kiln/src/vm/host/host.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

struct VMHost;

// A list of the results (a tuple with `as_tuple`), one per element of
// `elements` (borrowed) in order. `~>` applies map_over_target to each
// element; `~~` calls func(element, NDParallelDecl(func, host.nd_memoize)).
HostResult<PyObject*> parallel_nd_map(VMHost& host, PyObject* func, const std::vector<PyObject*>& elements,
                                      bool as_tuple);
HostResult<PyObject*> parallel_nd_recursion(VMHost& host, PyObject* func, const std::vector<PyObject*>& elements,
                                            bool as_tuple);

}  // namespace brisel::kiln::vm
