/*
 * Carries out one change made in the settings panel and leaves the outcome in the editor's
 * message. Changes aimed at the REPL only set a field of ReplSwitches in memory. All others go
 * through store_config_value to the Python module, and a Python exception there comes back as text
 * by way of take_error_text.
 */
#include "brisel_repl/src/config_editor/apply_change.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_repl/src/config_editor/config_value.h"

namespace brisel::repl {

namespace {

// The text of the pending Python error, which is cleared.
std::string take_error_text() {
  // Hands over a reference to the exception and clears the pending error, so exc must be released
  // here. The caller must hold the interpreter lock.
  PyObject* exc = PyErr_GetRaisedException();
  std::string text = "unknown error";
  if (exc) {
    if (PyObject* s = PyObject_Str(exc)) {
      // utf8 belongs to s, so it is copied before s is released.
      if (const char* utf8 = PyUnicode_AsUTF8(s)) text = utf8;
      Py_DECREF(s);
    }
    Py_DECREF(exc);
  }
  // PyObject_Str or PyUnicode_AsUTF8 may have raised an error of its own.
  PyErr_Clear();
  return text;
}

}  // namespace

Result<void, std::string> store_config_value(std::string_view key, std::string_view text) {
  // Works whether or not this thread already holds the lock, and must be paired with the release
  // below.
  PyGILState_STATE gil = PyGILState_Ensure();
  bool ok = false;
  PyObject* module = PyImport_ImportModule("brisel._kiln");
  PyObject* setter = module ? PyObject_GetAttrString(module, "set_config_value") : nullptr;
  PyObject* py_key = setter ? PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())) : nullptr;
  // A null from any step skips the later ones, so the error still pending at the end is that of
  // the step that failed.
  PyObject* value = py_key ? parse_config_value(text) : nullptr;
  if (value) {
    PyObject* result = PyObject_CallFunctionObjArgs(setter, py_key, value, nullptr);
    ok = result != nullptr;
    Py_XDECREF(result);
  }
  // The error is read before the references and the lock are given up, as releasing objects can
  // run Python code.
  std::string error = ok ? std::string() : take_error_text();
  Py_XDECREF(value);
  Py_XDECREF(py_key);
  Py_XDECREF(setter);
  Py_XDECREF(module);
  PyGILState_Release(gil);
  if (!ok) return unexpected(std::move(error));
  return {};
}

void apply_change(SettingsEditor& editor, ReplSwitches& repl, const SettingChange& change) {
  auto report = [&](std::string text, bool is_error) {
    editor.message = std::move(text);
    editor.message_is_error = is_error;
  };
  if (change.target == SettingChange::Target::Repl) {
    // Any text other than "true" switches off.
    const bool on = change.value == "true";
    if (change.key == "show_parse_time") repl.show_parse_time = on;
    else if (change.key == "show_exec_time") repl.show_exec_time = on;
    else if (change.key == "debug_mode") repl.debug_mode = on;
    else if (change.key == "max_history") {
      if (auto n = parse_decimal_i64(change.value)) repl.max_history = *n;
    } else {
      report("Unknown REPL key: " + change.key, true);
      return;
    }
    report(change.key + " = " + change.value, false);
    return;
  }
  // The prefix is only for storing; the messages show the key without it.
  const std::string key = change.is_format ? "format." + change.key : change.key;
  if (auto stored = store_config_value(key, change.value); !stored) {
    report("Error: " + stored.error(), true);
    return;
  }
  report(change.key + " = " + change.value + " (saved)", false);
}

}  // namespace brisel::repl
