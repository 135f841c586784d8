/*
 * Gives Python two module functions on top of the report log. A call to log_weird_error_py binds
 * its arguments, converts them one by one into a WeirdReport that holds plain C++ copies, and
 * moves that report into log_weird_error. A bad argument raises before anything is logged, while a
 * details value that cannot be turned into text only loses its own entry. The converters leave an
 * optional field empty for None, and the JSON writer later relies on that.
 */
#include "brisel_kiln/src/weird_log/py_weird_log.h"

#include <optional>
#include <string>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/weird_log/weird_log.h"

namespace brisel::kiln::weird_log {
namespace py_weird_log_detail {

// A str or None; false with the error set for anything else.
bool optional_text(PyObject* obj, const char* name, std::optional<std::string>& out) {
  // A null pointer counts as None: both succeed and leave `out` empty, so an absent argument and
  // an explicit None give the same report.
  if (!obj || obj == Py_None) return true;
  auto s = bind::to_str(obj, name);
  if (!s) return false;
  // The text is copied because the report outlives the object: read_frames releases each frame
  // tuple right after converting it.
  out = std::string(*s);
  return true;
}

bool optional_u32(PyObject* obj, const char* name, std::optional<std::uint32_t>& out) {
  if (!obj || obj == Py_None) return true;
  auto v = bind::to_u32(obj, name);
  if (!v) return false;
  out = *v;
  return true;
}

bool read_frames(PyObject* frames, std::vector<WeirdTracebackFrame>& out) {
  constexpr const char* kName = "traceback_frames";
  if (!frames || frames == Py_None) return true;
  // A str is itself a sequence, so without the first test "abc" would be walked as three
  // one-character items and rejected with a misleading tuple error.
  if (PyUnicode_Check(frames) || !PySequence_Check(frames)) {
    bind::raise_type_mismatch(frames, "Sequence", kName);
    return false;
  }
  const Py_ssize_t n = PySequence_Size(frames);
  if (n < 0) {
    bind::add_processing_note(kName);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(frames, i);
    // A sequence that shrinks during the walk ends up here, since the length was read only once.
    if (!item) {
      bind::add_processing_note(kName);
      return false;
    }
    // From here on failures are carried in `ok` instead of returning at once, so that the single
    // Py_DECREF below releases the item on every path.
    bool ok = bind::expect_tuple(item, kName) != nullptr;
    if (ok && PyTuple_GET_SIZE(item) != 3) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", PyTuple_GET_SIZE(item));
      bind::add_processing_note(kName);
      ok = false;
    }
    WeirdTracebackFrame f;
    ok = ok && optional_text(PyTuple_GET_ITEM(item, 0), kName, f.function) &&
         optional_text(PyTuple_GET_ITEM(item, 1), kName, f.filename) &&
         optional_u32(PyTuple_GET_ITEM(item, 2), kName, f.line);
    // The three fields are borrowed from the tuple, so it may be released only after they have
    // been converted.
    Py_DECREF(item);
    if (!ok) return false;
    out.push_back(std::move(f));
  }
  return true;
}

// The JSON value of one details entry: a boolean, a 64-bit integer, the
// str itself or its repr(); nothing when repr() fails.
std::optional<WeirdDetailValue> detail_value(PyObject* v) {
  // The boolean is tried before the integer because Python's True also converts to an integer and
  // would be stored as 1.
  if (auto b = bind::to_bool(v, nullptr)) return WeirdDetailValue(*b);
  PyErr_Clear();
  const long long i = PyLong_AsLongLong(v);
  // -1 is both a valid result and the error mark, so only PyErr_Occurred tells them apart. The
  // value -1 stays an integer, while 2**63 overflows and goes on to be stored as the text
  // "9223372036854775808".
  if (!(i == -1 && PyErr_Occurred())) return WeirdDetailValue(static_cast<std::int64_t>(i));
  PyErr_Clear();
  // Both branches yield an owned reference, which lets one Py_DECREF serve the str and the repr()
  // case.
  PyObject* text = PyUnicode_Check(v) ? Py_NewRef(v) : PyObject_Repr(v);
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  std::optional<WeirdDetailValue> out;
  // Passing the size keeps text with embedded NUL characters whole. Text that has no UTF-8 form,
  // such as a lone surrogate, gives no data and so no value.
  if (data) out = WeirdDetailValue(std::string(data, static_cast<std::size_t>(size)));
  else PyErr_Clear();
  Py_DECREF(text);
  return out;
}

const bind::Signature log_sig("log_weird_error_py",
                              "(message, cause=None, details=None, filename=None, line=None, column=None, "
                              "context=None, traceback_frames=None, python_traceback=None, python_version=None)");

PyObject* log_weird_error_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(log_sig, args, nargs, kwnames, a)) return nullptr;
  WeirdReport r;
  auto message = bind::to_str(a[0], "message");
  if (!message) return nullptr;
  r.error.message = std::string(*message);
  if (!optional_text(a[1], "cause", r.error.cause)) return nullptr;
  PyObject* details = a.get(2, Py_None);
  if (details != Py_None) {
    if (!bind::expect_dict(details, "details")) return nullptr;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // This pass only checks the keys, so a key that is not a str is reported ahead of errors in
    // the later arguments, and no repr() runs until they have been accepted.
    while (PyDict_Next(details, &pos, &key, &value)) {
      if (!bind::to_str(key, "details")) return nullptr;
    }
  }
  if (!optional_text(a[3], "filename", r.location.filename) || !optional_u32(a[4], "line", r.location.line) ||
      !optional_u32(a[5], "column", r.location.column) || !optional_text(a[6], "context", r.location.context) ||
      !read_frames(a[7], r.traceback) || !optional_text(a[8], "python_traceback", r.python_traceback) ||
      !optional_text(a[9], "python_version", r.python_version)) {
    return nullptr;
  }
  if (details != Py_None) {
    // Walk a copy of the items: repr() of a value may change the dict.
    PyObject* items = PyDict_Items(details);
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
      PyObject* pair = PyList_GET_ITEM(items, i);
      // Reading traceback_frames can run Python code that changes the dict after the first pass,
      // so the keys are checked again here.
      auto key = bind::to_str(PyTuple_GET_ITEM(pair, 0), "details");
      if (!key) {
        Py_DECREF(items);
        return nullptr;
      }
      if (auto v = detail_value(PyTuple_GET_ITEM(pair, 1))) {
        r.error.details.emplace_back(std::string(*key), std::move(*v));
      }
    }
    Py_DECREF(items);
  }
  log_weird_error(std::move(r));
  Py_RETURN_NONE;
}

PyObject* is_weird_log_enabled(PyObject*, PyObject*) { return PyBool_FromLong(weird_log_enabled()); }

// The function takes four parameters and so does not have the PyCFunction type. The flags tell
// Python which signature to call, and the step through void (*)() keeps compilers from warning
// about the cast.
PyMethodDef log_def = {
    "log_weird_error_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_weird_error_py)),
    METH_FASTCALL | METH_KEYWORDS,
    "log_weird_error_py(message, cause=None, details=None, filename=None, line=None, column=None, context=None, "
    "traceback_frames=None, python_traceback=None, python_version=None)\n--\n\n"
    "Log an unexpected internal error reported from Python.\n\n"
    "Gathers what Python knows (cause, details, location, tracebacks, interpreter version) and hands it to\n"
    "the native core, which writes a diagnostic report unless the log is switched off."};

PyMethodDef enabled_def = {"is_weird_log_enabled", is_weird_log_enabled, METH_NOARGS,
                           "is_weird_log_enabled()\n--\n\nCheck if weird error logging is enabled (for testing)."};

}  // namespace py_weird_log_detail

int register_weird_log(PyObject* module) {
  if (bind::add_function(module, &py_weird_log_detail::log_def) < 0) return -1;
  return bind::add_function(module, &py_weird_log_detail::enabled_def);
}

}  // namespace brisel::kiln::weird_log
