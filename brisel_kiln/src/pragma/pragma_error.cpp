/*
 * Builds exceptions from classes of `brisel.exc` and raises them, with a panic as the fallback.
 * The public functions go through one helper that imports the module, fetches the class and calls
 * it with the message. They differ in what happens when that fails: the Python error from the
 * failed step stays set, or it is read, cleared and quoted in a panic.
 */
#include "brisel_kiln/src/pragma/pragma_error.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include <fmt/format.h>

#include "brisel_kiln/src/bind/panic.h"

namespace brisel::kiln::pragma {

namespace pragma_error_detail {

PyObject* package_error(const char* class_name, std::string_view message) {
  PyObject* exc = PyImport_ImportModule("brisel.exc");
  if (!exc) return nullptr;
  PyObject* cls = PyObject_GetAttrString(exc, class_name);
  Py_DECREF(exc);
  if (!cls) return nullptr;
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (!text) {
    Py_DECREF(cls);
    return nullptr;
  }
  PyObject* err = PyObject_CallOneArg(cls, text);
  Py_DECREF(text);
  Py_DECREF(cls);
  // Calling a class can return an object of another type, and only an exception may be handed to
  // PyErr_SetObject.
  if (err && !PyExceptionInstance_Check(err)) {
    PyErr_Format(PyExc_TypeError, "brisel.exc.%s() gave a %s, not an exception", class_name, Py_TYPE(err)->tp_name);
    Py_CLEAR(err);
  }
  return err;
}

PyObject* raise_made(PyObject* err) {
  // PyErr_SetObject takes its own reference, so the one owned here is dropped afterwards.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err)), err);
  Py_DECREF(err);
  return nullptr;
}

// The panic for an exception of the package that could not be made, with
// the reason in its text.
PyObject* panic_unmade(const char* class_name, std::string_view message) {
  std::string reason = "unknown error";
  // Taking the pending error also clears it, so str() can run. If str() itself fails, the
  // placeholder stays and that second error is cleared before the panic is raised.
  if (PyObject* cause = PyErr_GetRaisedException()) {
    if (PyObject* s = PyObject_Str(cause)) {
      if (const char* utf8 = PyUnicode_AsUTF8(s)) reason = utf8;
      Py_DECREF(s);
    }
    PyErr_Clear();
    Py_DECREF(cause);
  }
  return bind::raise_panic(fmt::format("cannot raise {}(\"{}\"): {}", class_name, message, reason));
}

}  // namespace pragma_error_detail

PyObject* pragma_error(std::string_view message) { return pragma_error_detail::package_error("BriselPragmaError", message); }

PyObject* raise_pragma_error(std::string_view message) {
  PyObject* err = pragma_error(message);
  return err ? pragma_error_detail::raise_made(err) : nullptr;
}

PyObject* raise_pragma_error_or_panic(std::string_view message) {
  PyObject* err = pragma_error(message);
  if (!err) return pragma_error_detail::panic_unmade("BriselPragmaError", message);
  return pragma_error_detail::raise_made(err);
}

PyObject* raise_weird_error(std::string_view message) {
  PyObject* err = pragma_error_detail::package_error("BriselWeirdError", message);
  if (!err) return pragma_error_detail::panic_unmade("BriselWeirdError", message);
  return pragma_error_detail::raise_made(err);
}

}  // namespace brisel::kiln::pragma
