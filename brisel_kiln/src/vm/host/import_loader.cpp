#include "brisel_kiln/src/vm/host/import_loader.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_kiln/src/vm/py_interop/globals_proxy.h"

namespace brisel::kiln::vm {

PyObject* create_import_loader(std::shared_ptr<Globals> globals, PyObject* policy, PyObject* brs_loader,
                               std::uint64_t registry_id) {
  // The map holds the loader (the `import` entry): the loader's proxy only
  // watches the map, or the two would keep each other alive out of the
  // cycle collector's sight once the host is gone.
  PyObject* proxy = new_watching_globals_proxy(globals, registry_id);
  if (!proxy) return nullptr;
  PyObject* module = PyImport_ImportModule("brisel.loader");
  PyObject* cls = module ? PyObject_GetAttrString(module, "ImportLoader") : nullptr;
  Py_XDECREF(module);
  PyObject* loader =
      cls ? PyObject_CallFunctionObjArgs(cls, proxy, policy ? policy : Py_None, brs_loader, nullptr) : nullptr;
  Py_XDECREF(cls);
  Py_DECREF(proxy);
  return loader;
}

}  // namespace brisel::kiln::vm
