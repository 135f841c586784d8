/*
 * Converts between Python objects and C++ strings, mainly for paths, which exist both as raw
 * file-system bytes and as UTF-8 text for display. Bytes that are not valid UTF-8 survive in the
 * raw form and are escaped only in the text. Functions that report failure do so by an empty
 * optional or null with a Python error set, whereas path_text clears such errors and falls back to
 * a repaired string.
 */
#include "brisel_kiln/src/config/py_config_support.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_core/src/common/text.h"
#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::config {

std::optional<PathArg> path_arg(PyObject* obj, const char* name) {
  PyObject* path = PyOS_FSPath(obj);
  if (!path) {
    bind::add_processing_note(name);
    return std::nullopt;
  }
  // PyOS_FSPath also lets bytes through, so str has to be checked for separately.
  if (!PyUnicode_Check(path)) {
    bind::raise_type_mismatch(path, "PyString", name);
    Py_DECREF(path);
    return std::nullopt;
  }
  PyObject* bytes = PyUnicode_EncodeFSDefault(path);
  if (!bytes) {
    Py_DECREF(path);
    bind::add_processing_note(name);
    return std::nullopt;
  }
  PathArg out;
  out.fs.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  Py_ssize_t size = 0;
  // Fails for a str with lone surrogates, the form Python gives undecodable path bytes. The UTF-8
  // buffer belongs to `path`, so it is copied before the release below.
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(path, &size)) {
    out.text.assign(utf8, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
    out.text = path_text(out.fs);
  }
  Py_DECREF(path);
  return out;
}

std::string path_text(const std::string& fs) {
  if (is_valid_utf8(fs)) return fs;
  PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(fs.data(), static_cast<Py_ssize_t>(fs.size()));
  PyObject* shown = decoded ? PyUnicode_AsEncodedString(decoded, "utf-8", "backslashreplace") : nullptr;
  Py_XDECREF(decoded);
  if (!shown) {
    PyErr_Clear();
    return to_valid_utf8(fs);
  }
  std::string out(PyBytes_AS_STRING(shown), static_cast<std::size_t>(PyBytes_GET_SIZE(shown)));
  Py_DECREF(shown);
  return out;
}

PyObject* path_object(const std::string& fs) {
  PyObject* text = nullptr;
  if (is_valid_utf8(fs)) text = PyUnicode_DecodeUTF8(fs.data(), static_cast<Py_ssize_t>(fs.size()), "strict");
  else text = PyUnicode_DecodeFSDefaultAndSize(fs.data(), static_cast<Py_ssize_t>(fs.size()));
  if (!text) return nullptr;
  PyObject* pathlib = PyImport_ImportModule("pathlib");
  if (!pathlib) {
    Py_DECREF(text);
    return nullptr;
  }
  PyObject* path = PyObject_CallMethod(pathlib, "Path", "O", text);
  Py_DECREF(pathlib);
  Py_DECREF(text);
  return path;
}

PyObject* raise_os_error(int error, const std::string& message) {
  // OSError(errno, text) picks the subclass of its kind; the exception
  // raised carries only the message.
  PyTypeObject* kind = reinterpret_cast<PyTypeObject*>(PyExc_OSError);
  if (PyObject* probe = PyObject_CallFunction(PyExc_OSError, "is", error, "")) {
    // The type is only borrowed from the probe, so it needs its own reference before the probe
    // goes.
    kind = Py_TYPE(probe);
    Py_INCREF(kind);
    Py_DECREF(probe);
  } else {
    PyErr_Clear();
    Py_INCREF(kind);
  }
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  // If the message cannot be decoded, the error from that attempt stays set, so the null returned
  // still comes with an exception.
  if (text) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(kind), text);
    Py_DECREF(text);
  }
  Py_DECREF(kind);
  return nullptr;
}

// The result can be longer than the input: U+0130 takes two bytes and lower-cases to "i" plus
// U+0307, three bytes.
std::optional<std::string> unicode_lower(std::string_view text) {
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!str) return std::nullopt;
  PyObject* lower = PyObject_CallMethod(str, "lower", nullptr);
  Py_DECREF(str);
  if (!lower) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(lower, &size);
  std::optional<std::string> out;
  if (utf8) out.emplace(utf8, static_cast<std::size_t>(size));
  Py_DECREF(lower);
  return out;
}

}  // namespace brisel::kiln::config
