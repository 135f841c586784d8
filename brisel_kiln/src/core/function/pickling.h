// Pickling of Function and Lambda. A function object holds its Registry and
// a closure scope, neither of which can travel; a pickle carries what
// describes the function and the receiving process rebuilds it against the
// registry it named in advance with set_global_registry. A lambda's state
// carries its closure bindings: the names under which it holds itself (the
// let-rec self-binding) and the other captured values, restored into the new
// lambda's own closure scope.
#pragma once

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::core::function {

// __reduce__ of each class; `self` is an instance (or a subclass).
PyObject* function_reduce(PyObject* self, PyObject* unused);
PyObject* lambda_reduce(PyObject* self, PyObject* unused);
// Lambda.__setstate__ with its one argument already bound.
PyObject* lambda_setstate(PyObject* self, PyObject* state);

// Adds set_global_registry, get_global_registry, _reconstruct_function and
// _reconstruct_lambda to the module. -1 with the error set.
int register_pickling(PyObject* module);

}  // namespace brisel::kiln::core::function
