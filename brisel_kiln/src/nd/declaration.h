// ND declarations over the scheduler: the recursion handle NDRecur, the
// scheduler road of an NDDeclaration (`f = ~~(n, recur) => { ... }` bound to
// an execution context, called with a lambda that is not a VMFunction), and
// the `ND` namespace of mode names with its module function build_nd.
//
// The road: the context's `nd_scheduler` when it is set and not None, else
// a new brisel.nd.NDScheduler(ctx.nd_workers, ctx.nd_mode, ctx.nd_memoize)
// (0, "sequential", False for attributes that cannot be read), stored back
// as `ctx.nd_scheduler` so that every declaration of the context shares it;
// then the scheduler's own mode picks execute_process ("process"),
// execute_thread ("thread") or execute_sync (anything else).
#pragma once

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;
struct PyMethodDef;

namespace brisel::kiln::nd {

PyTypeObject* type_object_NDRecur();

// A new handle sending recursive calls of `lambda_func` to `scheduler`
// (both borrowed), tagged `mode`; null with the Python error set.
PyObject* new_nd_recur(PyObject* scheduler, PyObject* lambda_func, const char* mode);

// Runs `func` from `seed` on the context's scheduler; a new reference, or
// null with the Python error set.
PyObject* run_on_context_scheduler(PyObject* func, PyObject* ctx, PyObject* seed);

// A new `ND` namespace: sequential, thread and process, each its own name.
PyObject* new_nd_namespace();

// build_nd(): the module function.
extern PyMethodDef build_nd_def;

}  // namespace brisel::kiln::nd
