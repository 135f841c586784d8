// Adds the pragma classes to the module, in their order: PragmaType, Pragma,
// PragmaContext. The module function pragma_directives is added by the
// module's own steps, not here.
#pragma once

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::pragma {

// 0, or -1 with the error of the first addition that failed.
int register_pragma(PyObject* module);

}  // namespace brisel::kiln::pragma
