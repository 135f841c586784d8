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

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::context {

PyTypeObject* type_object_ContextBase();

}  // namespace brisel::kiln::context
