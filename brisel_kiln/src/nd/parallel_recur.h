// The recursion classes of a `~~` broadcast on the thread pool:
//
//   NDParallelDecl   the `recur` argument of an element's first-level call;
//                    calling it with a seed starts a recursion of its own
//                    (a fresh memo and depth) through an NDParallelRecur;
//   NDParallelRecur  the handle of one such recursion, called with the
//                    next value; it passes itself on as `recur`.
//
// Pool threads may each hold a reference, so neither class is bound to a
// thread: the depth is an atomic count (at most 300 calls in progress, the
// 301st raises RecursionError "maximum ND recursion depth exceeded" and sets
// the thread's nd_depth_exceeded), and the memo is a dict keyed by the value
// itself, read and written only under the interpreter lock, never while the
// lambda runs. A native mutex would be held across the key's __eq__, which
// may give the interpreter lock to a thread that then waits for the mutex.
// Keying by value (not by hash) keeps -1 and -2, whose hashes agree, apart.
// Neither class has a Python constructor.
#pragma once

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::nd {

PyTypeObject* type_object_NDParallelDecl();
PyTypeObject* type_object_NDParallelRecur();

// A new declaration of `func` (borrowed); null with the Python error set.
PyObject* new_nd_parallel_decl(PyObject* func, bool memoize);

}  // namespace brisel::kiln::nd
