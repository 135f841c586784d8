/*
 * Walks Python sequences for the VM and builds the small Python objects that it exposes to
 * programs. The iterator works in two layers: seq_iter_next_object fetches an item and advances,
 * and seq_iter_next converts that item to a Value. The context functions carry a weak reference as
 * their self, and each call resolves it again before reading an attribute. Constant namespaces are
 * filled one value at a time and own what was added, so a partly built one cleans up after itself.
 */
#include "brisel_kiln/src/vm/py_interop/runtime_helpers.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"

namespace brisel::kiln::vm {
namespace runtime_helpers_detail {

// The weak reference to the context is the function's `self`.
// A new reference to the context, Py_None when it is gone, or null.
PyObject* context_of(PyObject* weak) {
  PyObject* ctx = nullptr;
  // PyWeakref_GetRef returns a negative number on error; a dead referent is no error and leaves
  // ctx null, which becomes None below.
  if (PyWeakref_GetRef(weak, &ctx) < 0) return nullptr;
  return ctx ? ctx : Py_NewRef(Py_None);
}

// Both take any arguments and ignore them.
PyObject* context_globals(PyObject* weak, PyObject*, PyObject*) {
  PyObject* ctx = context_of(weak);
  if (!ctx) return nullptr;
  // None arrives as a new reference like a live context, so it is released here as well.
  if (ctx == Py_None) {
    Py_DECREF(ctx);
    return PyDict_New();
  }
  PyObject* globals = PyObject_GetAttrString(ctx, "globals");
  Py_DECREF(ctx);
  if (!globals) return nullptr;
  // The copy is shallow: adding or rebinding names in it leaves the context's dict alone, but
  // mutable values are shared.
  PyObject* copy = bind::expect_dict(globals, nullptr) ? PyDict_Copy(globals) : nullptr;
  Py_DECREF(globals);
  return copy;
}

PyObject* context_locals(PyObject* weak, PyObject*, PyObject*) {
  PyObject* ctx = context_of(weak);
  if (!ctx) return nullptr;
  if (ctx == Py_None) {
    Py_DECREF(ctx);
    return PyDict_New();
  }
  PyObject* scope = PyObject_GetAttrString(ctx, "locals");
  Py_DECREF(ctx);
  if (!scope) return nullptr;
  PyObject* items = PyObject_CallMethod(scope, "items", nullptr);
  Py_DECREF(scope);
  return items;
}

// Without docstrings: a program's help() shows no text of ours for them.
PyMethodDef globals_def = {"globals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(context_globals)),
                           METH_VARARGS | METH_KEYWORDS, ""};
PyMethodDef locals_def = {"locals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(context_locals)),
                          METH_VARARGS | METH_KEYWORDS, ""};

// The function object keeps the def pointer instead of copying it, so `def` must have static
// storage.
PyObject* make_bound_fn(PyMethodDef* def, PyObject* context) {
  PyObject* weak = PyWeakref_NewRef(context, nullptr);
  if (!weak) return nullptr;
  PyObject* fn = PyCFunction_New(def, weak);
  // The function holds its own reference to the weak reference, so ours is dropped whether or not
  // creation succeeded.
  Py_DECREF(weak);
  return fn;
}

// Takes over `value`; false when it is null.
bool add(ConstantNamespace& ns, const char* name, PyObject* value) {
  if (!value) return false;
  ns.attributes.emplace_back(name, value);
  return true;
}

}  // namespace runtime_helpers_detail

// Lists and tuples are both variable-size objects, so Py_SIZE gives the item count for either; any
// other type would break this read.
SeqIter::SeqIter(PyObject* seq)
    : seq_(Py_NewRef(seq)), len_(static_cast<std::size_t>(Py_SIZE(seq))), is_tuple_(PyTuple_Check(seq) != 0) {}

// The source is left with a null seq_, which seq_iter_next_object reports as End.
SeqIter::SeqIter(SeqIter&& other) noexcept
    : seq_(std::exchange(other.seq_, nullptr)), next_(other.next_), len_(other.len_), is_tuple_(other.is_tuple_) {}

SeqIter::~SeqIter() { bind::release_object(seq_); }

SeqObjectStep seq_iter_next_object(SeqIter& it) {
  SeqObjectStep step;
  // The bound is the starting length, not the current one. If a list of 3 shrinks to 1 after its
  // first item, next_ is 1, still below 3, so the fetch fails and the step is Error rather than
  // End.
  if (!it.seq_ || it.next_ >= it.len_) return step;
  const auto i = static_cast<Py_ssize_t>(it.next_);
  PyObject* item = nullptr;
  if (it.is_tuple_) {
    item = i < PyTuple_GET_SIZE(it.seq_) ? Py_NewRef(PyTuple_GET_ITEM(it.seq_, i)) : nullptr;
  } else {
    // A new reference: the list may change while the item is converted.
    item = PyList_GetItemRef(it.seq_, i);
    // Python's own list message is dropped so that lists and tuples report the same text.
    if (!item) PyErr_Clear();
  }
  if (!item) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_IndexError, "sequence index out of range");
    step.kind = SeqStep::Kind::Error;
    return step;
  }
  // Advances only after a successful fetch, so a call after an Error tries the same index again.
  ++it.next_;
  step.kind = SeqStep::Kind::Item;
  step.item = item;
  return step;
}

SeqStep seq_iter_next(SeqIter& it) {
  SeqStep step;
  const SeqObjectStep got = seq_iter_next_object(it);
  step.kind = got.kind;
  if (got.kind != SeqStep::Kind::Item) return step;
  // The iterator has already moved on, so an item that fails to convert is not retried by the next
  // call.
  std::optional<Value> v = value_from_py_taking(got.item);
  if (!v) {
    step.kind = SeqStep::Kind::Error;
    return step;
  }
  step.value = *v;
  return step;
}

HostResult<PyObject*> nd_result_shape(PyObject* list, bool as_tuple) {
  if (!as_tuple) return Py_NewRef(list);
  PyObject* tuple = PySequence_Tuple(list);
  if (!tuple) return brisel::unexpected(vm_error_from_pending_pyerr());
  return tuple;
}

ConstantNamespace::~ConstantNamespace() {
  for (auto& [name, value] : attributes) bind::release_object(value);
}

std::optional<ConstantNamespace> nd_mode_constants() {
  ConstantNamespace ns;
  ns.name = "ND";
  for (const char* mode : {"sequential", "thread", "process"}) {
    // An early return destroys ns, which releases the strings added so far.
    if (!runtime_helpers_detail::add(ns, mode, PyUnicode_FromString(mode))) return std::nullopt;
  }
  return ns;
}

std::optional<ConstantNamespace> smallint_constants() {
  ConstantNamespace ns;
  ns.name = "RUNTIME";
  // 2^46 is 70368744177664. The maximum is one less while the minimum is exactly its negative, the
  // range of a 47-bit two's complement integer.
  if (!runtime_helpers_detail::add(ns, "smallint_max", PyLong_FromLongLong(70368744177663LL))) return std::nullopt;
  if (!runtime_helpers_detail::add(ns, "smallint_min", PyLong_FromLongLong(-70368744177664LL))) return std::nullopt;
  return ns;
}

PyObject* make_context_globals_fn(PyObject* context) {
  return runtime_helpers_detail::make_bound_fn(&runtime_helpers_detail::globals_def, context);
}
PyObject* make_context_locals_fn(PyObject* context) {
  return runtime_helpers_detail::make_bound_fn(&runtime_helpers_detail::locals_def, context);
}

}  // namespace brisel::kiln::vm
