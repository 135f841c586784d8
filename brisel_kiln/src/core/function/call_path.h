// The call path of Function and Lambda objects: the function frame pushed
// with the captured closure, the binding of arguments to parameter
// descriptors through the scope's Python methods, the typed-parameter
// checks, the pending `super`, the body run and the trampoline that loops on
// TailCall results, so that tail calls between executor functions use no
// native stack and, with the same closure, no new scope frame.
#pragma once

#include <cstddef>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::core::registry {
struct Registry;
}

namespace brisel::kiln::core::function {

// Set by the executor's CALL handler just before it calls a Function,
// Lambda or bound struct method; read and cleared by the callee on entry.
// Per thread; a call from Python finds it false.
void set_called_from_registry();

// Runs one call: `args` a tuple, `kwargs` a dict or null. A new reference,
// or null with the error set. A caller outside the executor gets its
// BriselStruct arguments replaced by fresh copies.
PyObject* call_function_object(PyObject* body, PyObject* registry, PyObject* params, PyObject* closure_scope,
                               PyObject* args, PyObject* kwargs);

// The TailCall class the trampoline tells deferred calls by (borrowed), or
// null with the error set.
PyObject* tail_call_class();

// The executor's call of a Function or Lambda of exactly those classes with
// `n` positional arguments and no keywords, from `r`, a registry of exactly
// its class whose context keeps ContextBase's frame methods on its Scope
// `r.fixed_locals`: where the callee is that registry's, its closure a dict
// and its parameters `n` plain names, the call as call_function_object
// makes it, with the frame pushed and the arguments bound on the Scope
// itself, and the body run straight through `r`. Otherwise `handled` is
// false and nothing was done (no error set).
PyObject* call_function_direct(PyObject* f, const registry::Registry& r, PyObject* const* args, std::size_t n,
                               bool& handled);

}  // namespace brisel::kiln::core::function
