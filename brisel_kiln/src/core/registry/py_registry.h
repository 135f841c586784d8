// The Python class `Registry`: the tree-walking executor bound to one
// context and to its creating thread, with the executor's operations as
// methods. Every method takes a shared borrow for its call, so evaluation
// may re-enter the same registry at any depth; only the `cache_enabled`
// setter takes the exclusive one.
#pragma once

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::core::registry {

PyTypeObject* type_object_Registry();

// `registry.exec_stmt(node)`: for an object of exactly this class the
// method is run without the interpreter's method call (same borrow and
// thread check); any other object gets the method call.
PyObject* registry_exec_stmt(PyObject* registry, PyObject* node);

// A function body run as registry_exec_stmt runs it, through its native
// form (compiled at the first call, kept by the registry) for an object of
// exactly this class; `returned` tells that a `return` of the body gave the
// value (a return signal raised on the ordinary road is left to the caller).
PyObject* registry_run_body(PyObject* registry, PyObject* body, bool& returned);

// `registry.ctx` and `registry.ctx.locals` (new references, or null with
// the error set): read from the record for an object of exactly this class
// (the context's own Scope when the record keeps it), else by attribute.
PyObject* registry_context(PyObject* registry);
PyObject* registry_locals(PyObject* registry);

// `ctx.push_scope_with_capture(captured)` and
// `ctx.pop_scope_with_sync(captured)` for `ctx`, the context of `registry`:
// run on the context's Scope without the method calls when the record
// allows it (native_frames). None, or null with the error set.
PyObject* registry_push_capture(PyObject* registry, PyObject* ctx, PyObject* captured);
PyObject* registry_pop_sync(PyObject* registry, PyObject* ctx, PyObject* captured);

// `registry.ctx.capture_scope()`: the snapshot of the context's Scope taken
// without the calls when the record allows it (native_capture).
PyObject* registry_capture(PyObject* registry);

}  // namespace brisel::kiln::core::registry
