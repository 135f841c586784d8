#include "brisel_kiln/src/bind/module.h"

#include "brisel_kiln/src/bind/guard.h"

namespace brisel::kiln::bind {

int add_item(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  PyObject* all = nullptr;
  if (PyObject_GetOptionalAttrString(module, "__all__", &all) < 0) {
    Py_DECREF(value);
    return -1;
  }
  if (!all) {
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* key = PyUnicode_FromString(name);
  int rc = key ? PyList_Check(all) ? PyList_Append(all, key) : -1 : -1;
  if (key && rc < 0 && !PyErr_Occurred())
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
  Py_DECREF(all);
  if (rc == 0) rc = PyObject_SetAttr(module, key, value);
  Py_XDECREF(key);
  Py_DECREF(value);
  return rc;
}

int add_class(PyObject* module, const char* name, PyTypeObject* (*getter)()) {
  PyTypeObject* tp = getter();
  if (!tp) return -1;
  return add_item(module, name, Py_NewRef(reinterpret_cast<PyObject*>(tp)));
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyCFunction guarded = guard_method(def->ml_flags, def->ml_meth);
  if (!guarded) return -1;
  // The function object points at its definition for its whole life: the
  // guarded copy is kept for the process, as the caller's definition is.
  def = new PyMethodDef{def->ml_name, guarded, def->ml_flags, def->ml_doc};
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, modname);
  Py_DECREF(modname);
  return add_item(module, def->ml_name, fn);
}

}  // namespace brisel::kiln::bind
