/*
 * Empties a growth record, either unconditionally or only when its reference is the last one.
 */
#include "brisel_kiln/src/vm/frame/str_growth.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "brisel_kiln/src/bind/deferred.h"

namespace brisel::kiln::vm {

void release_str_growth(StrGrowth& growth) {
  // The exchange nulls the field before the release, so a repeated call releases nothing.
  if (PyObject* obj = std::exchange(growth.object, nullptr)) bind::release_object(obj);
  growth.capacity = 0;
}

void release_unused_str_growth(StrGrowth& growth) {
  if (growth.object && Py_REFCNT(growth.object) == 1) release_str_growth(growth);
}

}  // namespace brisel::kiln::vm
