// `BriselRuntime`: the object programs see as the builtin `brisel`. It reads
// the pragma state of the run field by field from the native PragmaContext
// it holds (JIT, tail calls, caching, debug mode, optimisation level), and
// tells the version, the modules loaded so far and the loaded extensions
// (through the execution context's `_extensions`).
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::runtime {

PyTypeObject* type_object_BriselRuntime();

}  // namespace brisel::kiln::runtime
