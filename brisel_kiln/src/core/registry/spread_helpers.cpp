// The names a Registry puts into its program's globals when it is built:
// globals() and locals() bound to the context (through a weak reference),
// and the four spread helpers that literals with spread items call. The VM
// hosts install the same functions from the same texts.
#include "brisel_kiln/src/core/registry/spread_helpers.h"

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/core/registry/owned.h"
#include "brisel_kiln/src/vm/host/builtin_table.h"
#include "brisel_kiln/src/vm/py_interop/runtime_helpers.h"

namespace brisel::kiln::core::registry {

bool build_spread_helpers(PyObject* context) {
  Owned globals(PyObject_GetAttrString(context, "globals"));
  if (!globals) return false;
  if (!bind::expect_dict(globals.get(), nullptr)) return false;
  Owned globals_fn(vm::make_context_globals_fn(context));
  if (!globals_fn || PyDict_SetItemString(globals.get(), "globals", globals_fn.get()) < 0) return false;
  Owned locals_fn(vm::make_context_locals_fn(context));
  if (!locals_fn || PyDict_SetItemString(globals.get(), "locals", locals_fn.get()) < 0) return false;
  // Run in the program's globals, so that the tuple helper finds the list
  // helper there.
  Owned code(Py_CompileString(vm::kSpreadText, "<string>", Py_file_input));
  if (!code) return false;
  Owned done(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  return static_cast<bool>(done);
}

}  // namespace brisel::kiln::core::registry
