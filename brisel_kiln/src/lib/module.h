// Module assembly of `brisel._kiln`: the module definition with multi-phase
// initialisation. The entry point `PyInit__kiln` lives in the extension
// target itself and only returns this definition.
#pragma once

struct PyModuleDef;

namespace brisel::kiln {

// The one definition of the `_kiln` module (static storage).
PyModuleDef* kiln_module_def();

}  // namespace brisel::kiln
