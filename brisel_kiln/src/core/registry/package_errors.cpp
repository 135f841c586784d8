/*
 * Builds an exception from a class name looked up at call time and, on request, raises it; a
 * failed build leaves its own Python error set, so raising ends with an error either way.
 */
#include "brisel_kiln/src/core/registry/package_errors.h"

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/core/registry/owned.h"

namespace brisel::kiln::core::registry {

PyObject* new_package_error(const char* cls, std::string_view message) {
  Owned module(PyImport_ImportModule("brisel.exc"));
  if (!module) return nullptr;
  Owned type(PyObject_GetAttrString(module.get(), cls));
  if (!type) return nullptr;
  Owned text(bind::lossy_str(message));
  if (!text) return nullptr;
  return PyObject_CallOneArg(type.get(), text.get());
}

bool raise_package_error(const char* cls, std::string_view message) {
  Owned error(new_package_error(cls, message));
  // SetObject takes its own reference, so Owned can drop this one.
  if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return false;
}

}  // namespace brisel::kiln::core::registry
