#include "brisel_kiln/src/bind/module.h"

#include <cstring>

#include "brisel_kiln/src/bind/guard.h"

namespace brisel::kiln::bind {

namespace {

// A plain module's namespace is its dict, and no name set here is a data
// descriptor of the module type: writing the dict is what setting the
// attribute does, without the attribute protocol's type lookups (paid for
// every class and function at module start).
int add_to_module_dict(PyObject* dict, const char* name, PyObject* value) {
  PyObject* all = nullptr;
  if (PyDict_GetItemStringRef(dict, "__all__", &all) < 0) return -1;
  if (!all) {
    all = PyList_New(0);
    if (!all || PyDict_SetItemString(dict, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  // Interned, as an attribute name is.
  PyObject* key = PyUnicode_InternFromString(name);
  int rc = key ? PyList_Check(all) ? PyList_Append(all, key) : -1 : -1;
  if (key && rc < 0 && !PyErr_Occurred())
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
  Py_DECREF(all);
  if (rc == 0) rc = PyDict_SetItem(dict, key, value);
  Py_XDECREF(key);
  return rc;
}

}  // namespace

int add_item(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  if (PyModule_CheckExact(module) && std::strcmp(name, "__dict__") != 0 && std::strcmp(name, "__annotations__") != 0 &&
      std::strcmp(name, "__class__") != 0) {
    const int rc = add_to_module_dict(PyModule_GetDict(module), name, value);
    Py_DECREF(value);
    return rc;
  }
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
