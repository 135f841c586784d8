// Module assembly of `brisel._kiln`: the module definition with multi-phase
// initialisation. The entry point `PyInit__kiln` lives in the extension
// target itself and only returns this definition.
#pragma once

struct _object;
typedef struct _object PyObject;
struct PyModuleDef;

namespace brisel::kiln {

// The one definition of the `_kiln` module (static storage).
PyModuleDef* kiln_module_def();

// The execution step: fills a new module object with the classes, functions
// and constants, in their fixed order. 0, or -1 with the Python error set
// (items added before the failing one stay on the module).
int module_exec(PyObject* module);

}  // namespace brisel::kiln
