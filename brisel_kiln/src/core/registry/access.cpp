/*
 * Handlers for reading and writing attributes and items and for building slices. Each one
 * evaluates its argument nodes through a shared helper and passes the resulting objects to the
 * matching Python call. A null return means the Python error is set; otherwise the caller owns the
 * reference it gets. The two writers return the value they stored, so the operation itself has a
 * result.
 */
#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/registry.h"

// Attribute and item access read the argument tuple by position: fewer
// arguments than the operation needs fail before anything is evaluated.

namespace brisel::kiln::core::registry {
namespace access_detail {

// Arguments 0 to n-1 evaluated in order into `out`; false with the error.
template <std::size_t N>
bool positional(const Registry& r, PyObject* args, const char* message, Owned (&out)[N]) {
  // Only a shortage is an error: arguments past N are ignored without being evaluated, so getitem
  // with three arguments runs on the first two.
  if (PyTuple_GET_SIZE(args) < static_cast<Py_ssize_t>(N)) {
    PyErr_SetString(PyExc_TypeError, message);
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = Owned(exec_stmt(r, PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i))));
    if (!out[i]) return false;
  }
  return true;
}

// Only the success of the conversion matters here; the text itself is dropped.
bool attribute_name(PyObject* name) { return bind::to_str(name, nullptr).has_value(); }

}  // namespace access_detail

PyObject* getattr_impl(const Registry& r, PyObject* args) {
  Owned v[2];
  if (!access_detail::positional(r, args, "getattr requires 2 arguments: parent, ident", v)) return nullptr;
  // Tested after both arguments have run, so a bad name does not undo the side effects of
  // evaluating them.
  if (!access_detail::attribute_name(v[1].get())) return nullptr;
  return PyObject_GetAttr(v[0].get(), v[1].get());
}

PyObject* getitem_impl(const Registry& r, PyObject* args) {
  Owned v[2];
  if (!access_detail::positional(r, args, "getitem requires 2 arguments: obj, index", v)) return nullptr;
  return PyObject_GetItem(v[0].get(), v[1].get());
}

PyObject* setattr_impl(const Registry& r, PyObject* args) {
  Owned v[3];
  if (!access_detail::positional(r, args, "setattr requires 3 arguments: obj, attr, value", v)) return nullptr;
  if (!access_detail::attribute_name(v[1].get())) return nullptr;
  if (PyObject_SetAttr(v[0].get(), v[1].get(), v[2].get()) < 0) return nullptr;
  return v[2].release();
}

PyObject* setitem_impl(const Registry& r, PyObject* args) {
  Owned v[3];
  if (!access_detail::positional(r, args, "setitem requires 3 arguments: obj, index, value", v)) return nullptr;
  if (PyObject_SetItem(v[0].get(), v[1].get(), v[2].get()) < 0) return nullptr;
  return v[2].release();
}

PyObject* slice_impl(const Registry& r, PyObject* args) {
  Owned v[3];
  if (!access_detail::positional(r, args, "slice requires 3 arguments: start, stop, step", v)) return nullptr;
  // Looked up on every call, so a replaced builtins.slice is honoured.
  static PyObject* builtins_name = PyUnicode_InternFromString("builtins");
  Owned builtins(import_loaded(builtins_name));
  if (!builtins) return nullptr;
  Owned slice(PyObject_GetAttrString(builtins.get(), "slice"));
  if (!slice) return nullptr;
  // Borrowed pointers: `v` keeps the three objects alive until the call returns.
  PyObject* argv[3] = {v[0].get(), v[1].get(), v[2].get()};
  return PyObject_Vectorcall(slice.get(), argv, 3, nullptr);
}

}  // namespace brisel::kiln::core::registry
