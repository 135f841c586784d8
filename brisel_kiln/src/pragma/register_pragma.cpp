#include "brisel_kiln/src/pragma/register_pragma.h"

#include "brisel_kiln/src/bind/module.h"
#include "brisel_kiln/src/pragma/pragma_context.h"
#include "brisel_kiln/src/pragma/py_pragma.h"
#include "brisel_kiln/src/pragma/py_pragma_type.h"

namespace brisel::kiln::pragma {

int register_pragma(PyObject* module) {
  if (bind::add_class(module, "PragmaType", type_object_PragmaType) < 0) return -1;
  if (bind::add_class(module, "Pragma", type_object_Pragma) < 0) return -1;
  if (bind::add_class(module, "PragmaContext", type_object_PragmaContext) < 0) return -1;
  return 0;
}

}  // namespace brisel::kiln::pragma
