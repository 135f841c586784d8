/*
 * Adds the two classes and then the function to the module; a class that fails ends the
 * registration with -1 and leaves the earlier entries in place.
 */
#include "brisel_kiln/src/debug/register_debug.h"

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/debug/callback.h"
#include "brisel_kiln/src/debug/console.h"
#include "brisel_kiln/src/debug/session.h"

namespace brisel::kiln::debug {

int register_debug(PyObject* module) {
  if (bind::add_class(module, "DebugSession", type_object_DebugSession) < 0) return -1;
  if (bind::add_class(module, "DebugCallback", type_object_DebugCallback) < 0) return -1;
  return bind::add_function(module, &run_debugger_def);
}

}  // namespace brisel::kiln::debug
