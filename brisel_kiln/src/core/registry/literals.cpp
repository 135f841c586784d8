// Collection literals and f-strings. Spread items never reach these: the
// front end turns a literal with spreads into a call of a spread helper
// (spread_helpers.cpp).
#include <string>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/registry.h"

namespace brisel::kiln::core::registry {
namespace literals_detail {

// format(value, spec) after the conversion code (1 str, 2 repr, 3 ascii),
// appended to `out`.
bool format_part(PyObject* format, PyObject* part, std::string& out, const Registry& r) {
  Owned node(PySequence_GetItem(part, 0));
  if (!node) return false;
  Owned code_obj(PySequence_GetItem(part, 1));
  if (!code_obj) return false;
  long code = PyLong_AsLong(code_obj.get());
  // -1 is also a valid long, so only the error indicator tells a failed conversion apart.
  if (code == -1 && PyErr_Occurred()) return false;
  // Read before the value is evaluated, so a part without a spec fails before any program code
  // runs.
  Owned spec(PySequence_GetItem(part, 2));
  if (!spec) return false;
  Owned value(exec_stmt(r, node.get()));
  if (!value) return false;
  switch (code) {
    case 1: value = Owned(PyObject_Str(value.get())); break;
    case 2: value = Owned(PyObject_Repr(value.get())); break;
    case 3: value = Owned(PyObject_ASCII(value.get())); break;
    // Any other code leaves the value unconverted, and format receives the object itself.
    default: break;
  }
  if (!value) return false;
  if (spec.get() == Py_None) spec = Owned(PyUnicode_FromString(""));
  // The spec is taken as it stands, never evaluated as a node, and must be a string.
  if (!spec || !bind::to_str(spec.get(), nullptr)) return false;
  Owned text(PyObject_CallFunctionObjArgs(format, value.get(), spec.get(), nullptr));
  if (!text) return false;
  auto view = bind::to_str(text.get(), nullptr);
  if (!view) return false;
  // Copied while `text` is still held, since the view may point into it.
  out.append(*view);
  return true;
}

}  // namespace literals_detail

PyObject* list_literal_impl(const Registry& r, PyObject* args) {
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  Owned list(PyList_New(0));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // exec_stmt's result goes in unchecked: this relies on append_new to take over the new
    // reference and to report a null as failure.
    if (!bind::append_new(list.get(), exec_stmt(r, PyTuple_GET_ITEM(args, i)))) return nullptr;
  }
  return list.release();
}

// Built through a list, so operands run left to right and a failure part way drops what was
// gathered.
PyObject* tuple_literal_impl(const Registry& r, PyObject* args) {
  Owned list(list_literal_impl(r, args));
  if (!list) return nullptr;
  return PyList_AsTuple(list.get());
}

PyObject* set_literal_impl(const Registry& r, PyObject* args) {
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  Owned set(PySet_New(nullptr));
  if (!set) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Owned value(exec_stmt(r, PyTuple_GET_ITEM(args, i)));
    // Each value is added before the next operand runs, so an unhashable one stops the rest from
    // being evaluated. Of equal values the first stays.
    if (!value || PySet_Add(set.get(), value.get()) < 0) return nullptr;
  }
  return set.release();
}

PyObject* dict_literal_impl(const Registry& r, PyObject* args) {
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  Owned dict(PyDict_New());
  if (!dict) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyTuple_GET_ITEM(args, i);
    // An item of another shape is passed over without evaluating anything in it.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
    Owned key(exec_stmt(r, PyTuple_GET_ITEM(pair, 0)));
    if (!key) return nullptr;
    Owned value(exec_stmt(r, PyTuple_GET_ITEM(pair, 1)));
    // Key, then value, then the store, pair by pair. With equal keys the first key object and the
    // last value remain: 1: "a" followed by 1.0: "b" gives {1: "b"}.
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// String parts are copied as they are, tuple parts go through format_part, and parts of other
// types add nothing. For example "x=" followed by (node, 2, None), where the node yields the
// string a, gives x='a'.
PyObject* fstring_impl(const Registry& r, PyObject* args) {
  static PyObject* builtins_name = PyUnicode_InternFromString("builtins");
  Owned builtins(import_loaded(builtins_name));
  if (!builtins) return nullptr;
  // Looked up on each call, so a replaced builtins.format takes effect.
  Owned format(PyObject_GetAttrString(builtins.get(), "format"));
  if (!format) return nullptr;
  std::string out;
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* part = PyTuple_GET_ITEM(args, i);
    if (PyUnicode_Check(part)) {
      auto text = bind::to_str(part, nullptr);
      if (!text) return nullptr;
      out.append(*text);
    } else if (PyTuple_Check(part)) {
      if (!literals_detail::format_part(format.get(), part, out, r)) return nullptr;
    }
  }
  // The explicit size keeps text with embedded zero bytes whole.
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace brisel::kiln::core::registry
