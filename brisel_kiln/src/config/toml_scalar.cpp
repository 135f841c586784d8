/*
 * Turns a TOML scalar node into a new Python object by trying one node type after another.
 */
#include "brisel_kiln/src/config/toml_scalar.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::config {

PyObject* toml_scalar_to_python(const toml::node& value) {
  if (const auto* s = value.as_string()) {
    const std::string& text = s->get();
    // The comparison covers the whole text and its case, so "true" or "True " stays a str.
    if (text == "True") Py_RETURN_TRUE;
    if (text == "False") Py_RETURN_FALSE;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
  if (const auto* i = value.as_integer()) return PyLong_FromLongLong(i->get());
  if (const auto* f = value.as_floating_point()) return PyFloat_FromDouble(f->get());
  if (const auto* b = value.as_boolean()) return PyBool_FromLong(b->get());
  return nullptr;
}

}  // namespace brisel::kiln::config
