/*
 * Builds the panic exception type on demand, publishes it in an atomic cell, and raises it with a
 * message for the rest of the binding layer.
 */
#include "brisel_kiln/src/bind/panic.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace brisel::kiln::bind {
namespace panic_detail {

std::atomic<PyObject*> panic_cell{nullptr};

}  // namespace panic_detail

PyObject* panic_type() {
  PyObject* tp = panic_detail::panic_cell.load(std::memory_order_acquire);
  if (tp) return tp;
  PyObject* made = PyErr_NewExceptionWithDoc(
      "brisel._kiln.PanicException",
      "An internal failure of the native core that is not a result of the operation.",
      PyExc_BaseException, nullptr);
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  // Two threads can both find the cell empty and build a type. The loser of the exchange drops its
  // own and returns the winner, which `expected` now holds, so except clauses match one class
  // everywhere.
  if (!panic_detail::panic_cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return expected;
  }
  return made;  // the cell keeps this reference for the life of the process
}

PyObject* raise_panic(std::string_view message) {
  PyObject* tp = panic_type();
  if (!tp) return nullptr;
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (!text) return nullptr;
  PyErr_SetObject(tp, text);
  Py_DECREF(text);
  return nullptr;
}

int raise_panic_int(std::string_view message) {
  raise_panic(message);
  return -1;
}

}  // namespace brisel::kiln::bind
