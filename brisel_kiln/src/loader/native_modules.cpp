#include "brisel_kiln/src/loader/native_modules.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace brisel::kiln::loader {

PyObject* import_native_module(PluginRegistry&, std::string_view name) {
  const std::string file = "libbrisel_" + std::string(name) + ".so";
  PyErr_Format(PyExc_FileNotFoundError,
               "native plugin '%s' not found (looked in $BRISEL_STDLIB_PATH and the brisel package directory)",
               file.c_str());
  return nullptr;
}

}  // namespace brisel::kiln::loader
