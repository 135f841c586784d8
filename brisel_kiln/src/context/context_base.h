// `ContextBase`: the execution context of the tree-walking executor (globals,
// the locals Scope, the last result, pure function names, the tail-call, JIT
// and ND settings and the collaborators the package installs), with the
// scope methods of the closure protocol:
//
//   closure = ctx.capture_scope()            # when a function is made
//   ctx.push_scope_with_capture(closure)     # each call
//   ...                                      # bind parameters, run the body
//   ctx.pop_scope_with_sync(closure)         # captured names written back
//
// Subclassable, with an instance dict; `_registry` is a native field so the
// cycle collector sees context -> registry -> context.
#pragma once

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::context {

PyTypeObject* type_object_ContextBase();

// What ContextBase's push_scope() (without arguments), pop_scope(),
// push_scope_with_capture(captured) and pop_scope_with_sync(captured) do
// to its Scope `locals`, for callers that hold that Scope: None, or null
// with the error set.
PyObject* push_plain_frame(PyObject* locals);
PyObject* pop_frame(PyObject* locals);
PyObject* push_frame_with_capture(PyObject* locals, PyObject* captured);
PyObject* pop_frame_with_sync(PyObject* locals, PyObject* captured);
// What its capture_scope() returns for that Scope: a new dict, or null
// with the error set.
PyObject* capture_frames(PyObject* locals);

// What ContextBase's own `globals` getter gives for `ctx` (a ContextBase):
// a new reference, or null with the error set.
PyObject* context_globals(PyObject* ctx);
// What ContextBase's own `tco_enabled` getter gives for `ctx` (a
// ContextBase): Py_True or Py_False (new references), or null with the
// error set.
PyObject* context_tco_enabled(PyObject* ctx);

}  // namespace brisel::kiln::context
