/*
 * Runs the ordinary attribute lookup and, only when it ends in AttributeError, hands the name's
 * text back for a second lookup.
 */
#include "brisel_kiln/src/bind/attr_fallback.h"

#include <Python.h>

namespace brisel::kiln::bind {

AttrLookup generic_attr_first(PyObject* self, PyObject* name) {
  AttrLookup out;
  out.found = PyObject_GenericGetAttr(self, name);
  if (out.found || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
    out.settled = true;
    return out;
  }
  PyErr_Clear();
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (!text) {
    // A failed UTF-8 conversion has already set its own error; a non-str name has not.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "attribute name must be string");
    out.settled = true;
    return out;
  }
  out.name = std::string_view(text, static_cast<std::size_t>(size));
  return out;
}

}  // namespace brisel::kiln::bind
