/*
 * Reads one tuple item as a checked C++ value or an owned object. Each reader borrows the item
 * through item_at, checks or converts it, and returns a result that no longer depends on the
 * tuple. Type, range and conversion failures are first raised as Python errors, which failure()
 * then turns into a VMError.
 */
#include "brisel_kiln/src/vm/py_interop/tuple_read.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_kiln/src/vm/value/error_convert.h"

namespace brisel::kiln::vm {
namespace tuple_read_detail {

// A borrowed item, or null with a Python error set.
PyObject* item_at(PyObject* tuple, std::uint64_t index) {
  // Must come first: the size and item macros below do not check the type themselves.
  if (!PyTuple_Check(tuple)) {
    PyErr_Format(PyExc_TypeError, "expected a tuple, got '%s'", Py_TYPE(tuple)->tp_name);
    return nullptr;
  }
  // Compared as unsigned, so a huge index is rejected before the cast to Py_ssize_t could make it
  // negative.
  if (index >= static_cast<std::uint64_t>(PyTuple_GET_SIZE(tuple))) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  return PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(index));
}

VMError failure() { return runtime_error_from_pyerr(); }

}  // namespace tuple_read_detail

HostResult<std::string> tuple_item_str(PyObject* tuple, std::uint64_t index) {
  PyObject* item = tuple_read_detail::item_at(tuple, index);
  if (!item) return brisel::unexpected(tuple_read_detail::failure());
  if (!PyUnicode_Check(item)) {
    PyErr_Format(PyExc_TypeError, "expected a str, got '%s'", Py_TYPE(item)->tp_name);
    return brisel::unexpected(tuple_read_detail::failure());
  }
  // Taking the size keeps embedded null characters in the result.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item, &size);
  if (!data) return brisel::unexpected(tuple_read_detail::failure());
  return std::string(data, static_cast<std::size_t>(size));
}

HostResult<std::uint64_t> tuple_item_u64(PyObject* tuple, std::uint64_t index) {
  PyObject* item = tuple_read_detail::item_at(tuple, index);
  if (!item) return brisel::unexpected(tuple_read_detail::failure());
  // Accepts ints and objects with __index__, so True reads as 1, while a float raises TypeError.
  PyObject* n = PyNumber_Index(item);
  if (!n) return brisel::unexpected(tuple_read_detail::failure());
  unsigned long long v = PyLong_AsUnsignedLongLong(n);
  Py_DECREF(n);
  // The error marker equals 2^64 - 1, itself a valid result, so only a pending exception tells
  // them apart. Negative and larger values raise OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return brisel::unexpected(tuple_read_detail::failure());
  return static_cast<std::uint64_t>(v);
}

HostResult<bool> tuple_item_bool(PyObject* tuple, std::uint64_t index) {
  PyObject* item = tuple_read_detail::item_at(tuple, index);
  if (!item) return brisel::unexpected(tuple_read_detail::failure());
  if (!PyBool_Check(item)) {
    PyErr_Format(PyExc_TypeError, "expected a bool, got '%s'", Py_TYPE(item)->tp_name);
    return brisel::unexpected(tuple_read_detail::failure());
  }
  // True and False are singletons, so identity decides the value.
  return item == Py_True;
}

HostResult<PyObject*> tuple_item_object(PyObject* tuple, std::uint64_t index) {
  PyObject* item = tuple_read_detail::item_at(tuple, index);
  if (!item) return brisel::unexpected(tuple_read_detail::failure());
  return Py_NewRef(item);
}

HostResult<PyObject*> context_registry(PyObject* context) {
  // No Python exception is pending for a null context, so the error is built directly.
  if (!context) return brisel::unexpected(VMError::runtime_error("Context not available"));
  PyObject* registry = PyObject_GetAttrString(context, "_registry");
  if (!registry) return brisel::unexpected(tuple_read_detail::failure());
  return registry;
}

}  // namespace brisel::kiln::vm
