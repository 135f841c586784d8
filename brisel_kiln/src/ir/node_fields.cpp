/*
 * Reads an optional Python integer argument, using the fallback for absent or None and leaving
 * `out` unwritten on failure.
 */
#include "brisel_kiln/src/ir/node_fields.h"

namespace brisel::kiln::ir {

bool optional_i64_arg(PyObject* arg, const char* name, std::int64_t fallback, std::int64_t& out) {
  if (!arg || arg == Py_None) {
    out = fallback;
    return true;
  }
  auto v = bind::to_i64(arg, name);
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace brisel::kiln::ir
