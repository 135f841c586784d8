/*
 * Collects the names dir() gives for an object and appends the closest match to an error message.
 * Python errors met on the way are cleared, and the message still comes back.
 */
#include "brisel_kiln/src/vm/host/attribute_suggestion.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <vector>

#include "brisel_tools/src/suggest.h"

namespace brisel::kiln::vm {

std::string attribute_error_with_suggestion(PyObject* obj, std::string_view name, std::string message) {
  PyObject* names = PyObject_Dir(obj);
  if (!names) {
    PyErr_Clear();
    return message;
  }
  std::vector<std::string> candidates;
  PyObject* iter = PyObject_GetIter(names);
  Py_DECREF(names);
  if (!iter) {
    PyErr_Clear();
    return message;
  }
  while (PyObject* item = PyIter_Next(iter)) {
    Py_ssize_t len = 0;
    // Names that are not str, or have no UTF-8 form, are skipped.
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &len) : nullptr;
    if (text) {
      candidates.emplace_back(text, static_cast<std::size_t>(len));
    } else {
      PyErr_Clear();
    }
    Py_DECREF(item);
  }
  Py_DECREF(iter);
  // PyIter_Next returns null both at the end and on an error; either way the names gathered so far
  // are used.
  PyErr_Clear();
  std::optional<std::string> hint = brisel::tools::did_you_mean_other(name, candidates);
  if (!hint) return message;
  constexpr std::string_view kPrefix = "AttributeError: ";
  std::string_view rest = message;
  // The prefix has 16 characters, so the size test means at least 16.
  if (rest.size() > kPrefix.size() - 1 && rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  std::string out(kPrefix);
  out += rest;
  out += ". ";
  out += *hint;
  return out;
}

}  // namespace brisel::kiln::vm
