/*
 * Carries out attribute, item and containment operations on Python objects for VM values, and
 * applies a callback over the elements of an iterable. Each value operation turns its operands
 * into Python objects through PyOperands, stops if one failed, makes the C API call, then converts
 * the outcome back or turns the pending exception into a VMError. Only in-range int indexing of
 * plain lists and tuples skips that route. No state is kept here between calls.
 */
#include "brisel_kiln/src/vm/host/host_shared_ops.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "brisel_kiln/src/vm/host/attribute_suggestion.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"

namespace brisel::kiln::vm {
namespace host_shared_ops_detail {

// The object behind a PyObj handle, borrowed (the caller's handle keeps it
// alive), or null for another word or a handle the table refuses.
PyObject* borrowed_object(Value v) { return v.is_pyobj() ? object_table().peek(v.index()) : nullptr; }

// The Python forms of up to three operands: a handle's object borrowed, a
// new object for any other word, dropped on scope exit.
class PyOperands {
 public:
  // Takes at most three values, the size of objs_. A failed conversion is kept as null and the
  // later operands are still converted, so callers have to ask failed() before using an operand.
  PyOperands(std::initializer_list<Value> values) {
    for (Value v : values) {
      PyObject* obj = borrowed_object(v);
      if (!obj) {
        // value_to_py reports a refused handle.
        obj = value_to_py(v);
        // Bit n_ marks the slot filled next as owned. For a handle and the int 5, slot 0 stays
        // borrowed and owned_ becomes 0b10, so the destructor drops only objs_[1].
        owned_ |= 1u << n_;
      }
      objs_[n_++] = obj;
    }
  }
  ~PyOperands() {
    for (int i = 0; i < n_; ++i) {
      if (owned_ & (1u << i)) Py_XDECREF(objs_[i]);
    }
  }
  // A copy would drop the owned references a second time.
  PyOperands(const PyOperands&) = delete;
  PyOperands& operator=(const PyOperands&) = delete;
  PyObject* operator[](int i) const { return objs_[i]; }
  // An operand could not be converted (the Python error is set).
  bool failed() const {
    for (int i = 0; i < n_; ++i) {
      if (!objs_[i]) return true;
    }
    return false;
  }

 private:
  PyObject* objs_[3] = {};
  int n_ = 0;
  unsigned owned_ = 0;
};

}  // namespace host_shared_ops_detail

HostResult<Value> host_getattr(Value obj, std::string_view name) {
  host_shared_ops_detail::PyOperands py{obj};
  if (py.failed()) return brisel::unexpected(vm_error_from_pending_pyerr());
  // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of failing the read.
  PyObject* attr = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
  if (!attr) return brisel::unexpected(runtime_error_from_pyerr());
  PyObject* r = PyObject_GetAttr(py[0], attr);
  Py_DECREF(attr);
  if (!r) {
    PyObject* exc = PyErr_GetRaisedException();
    std::string text = py_error_display(exc);
    Py_DECREF(exc);
    return brisel::unexpected(
        VMError::runtime_error(attribute_error_with_suggestion(py[0], name, std::move(text))));
  }
  // r is a new reference handed over here, which is why no decref follows.
  std::optional<Value> v = value_from_py_taking(r);
  if (!v) return brisel::unexpected(vm_error_from_pending_pyerr());
  return *v;
}

HostResult<void> host_setattr(Value obj, std::string_view name, Value value) {
  host_shared_ops_detail::PyOperands py{obj, value};
  if (py.failed()) return brisel::unexpected(vm_error_from_pending_pyerr());
  PyObject* attr = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
  if (!attr) return brisel::unexpected(runtime_error_from_pyerr());
  int rc = PyObject_SetAttr(py[0], attr, py[1]);
  Py_DECREF(attr);
  if (rc < 0) return brisel::unexpected(runtime_error_from_pyerr());
  return {};
}

HostResult<Value> host_getitem(Value obj, Value key) {
  if (obj.is_pyobj() && key.is_int()) {
    // A list or tuple indexed by an int in range: the item itself, without
    // making the index an int object or going through the item protocol.
    PyObject* seq = host_shared_ops_detail::borrowed_object(obj);
    // Exact types only: a subclass may define its own __getitem__, which then has to be called.
    if (seq && (PyList_CheckExact(seq) || PyTuple_CheckExact(seq))) {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
      std::int64_t i = key.as_int();
      // With n = 3, index -1 becomes 2 and is read here; -4 becomes -1, fails the range test and
      // falls through to PyObject_GetItem, which raises the IndexError.
      if (i < 0) i += n;
      if (i >= 0 && i < n) {
        std::optional<Value> v = value_from_py(PySequence_Fast_GET_ITEM(seq, i));
        if (!v) return brisel::unexpected(vm_error_from_pending_pyerr());
        return *v;
      }
    }
  }
  host_shared_ops_detail::PyOperands py{obj, key};
  if (py.failed()) return brisel::unexpected(vm_error_from_pending_pyerr());
  return value_of_item(PyObject_GetItem(py[0], py[1]));
}

HostResult<void> host_setitem(Value obj, Value key, Value value) {
  host_shared_ops_detail::PyOperands py{obj, key, value};
  if (py.failed()) return brisel::unexpected(vm_error_from_pending_pyerr());
  if (PyObject_SetItem(py[0], py[1], py[2]) < 0) return brisel::unexpected(item_error_from_pyerr());
  return {};
}

HostResult<Value> host_is_true(const HostOperators& ops, Value item, Value container) {
  // operator.contains takes the container first, the reverse of this function's item and container
  // parameters.
  host_shared_ops_detail::PyOperands py{container, item};
  if (py.failed()) return brisel::unexpected(vm_error_from_pending_pyerr());
  PyObject* r = PyObject_CallFunctionObjArgs(host_contains_fn(ops), py[0], py[1], nullptr);
  if (!r) return brisel::unexpected(runtime_error_from_pyerr());
  int truth = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (truth < 0) return brisel::unexpected(runtime_error_from_pyerr());
  return Value::boolean(truth != 0);
}

HostResult<PyObject*> nd_over_elements(PyObject* target, const NdElementFn& each, VMError (*append_failure)()) {
  const bool as_tuple = PyTuple_Check(target);
  PyObject* iter = PyObject_GetIter(target);
  if (!iter) return brisel::unexpected(vm_error_from_pending_pyerr());
  PyObject* list = PyList_New(0);
  if (!list) {
    Py_DECREF(iter);
    return brisel::unexpected(vm_error_from_pending_pyerr());
  }
  while (PyObject* element = PyIter_Next(iter)) {
    HostResult<PyObject*> r = each(element);
    Py_DECREF(element);
    if (!r) {
      Py_DECREF(iter);
      Py_DECREF(list);
      return r;
    }
    // PyList_Append takes its own reference, so the one returned by each is dropped whether or not
    // the append worked.
    const int rc = PyList_Append(list, *r);
    Py_DECREF(*r);
    if (rc < 0) {
      Py_DECREF(iter);
      Py_DECREF(list);
      return brisel::unexpected(append_failure());
    }
  }
  Py_DECREF(iter);
  // PyIter_Next returns null both at the end and on an error; only a pending exception tells a
  // broken iteration from a finished one.
  if (PyErr_Occurred()) {
    Py_DECREF(list);
    return brisel::unexpected(vm_error_from_pending_pyerr());
  }
  if (!as_tuple) return list;
  PyObject* tuple = PyList_AsTuple(list);
  Py_DECREF(list);
  if (!tuple) return brisel::unexpected(vm_error_from_pending_pyerr());
  return tuple;
}

}  // namespace brisel::kiln::vm
