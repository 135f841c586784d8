/*
 * Sorts an argument tuple once into either a sequence or a single object and hands out its
 * operands by index. eval_args evaluates whatever shape results. eval_pair accepts just two-item
 * tuples, and its flag tells a refusal, where the caller may try another route, from a failed
 * evaluation.
 */
#include "brisel_kiln/src/core/registry/operands.h"

#include "brisel_kiln/src/core/registry/registry.h"

namespace brisel::kiln::core::registry {

Operands::Operands(PyObject* args) {
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n == 0) return;
  PyObject* first = PyTuple_GET_ITEM(args, 0);
  if (PyList_Check(first)) {
    seq_ = first;
    list_ = true;
  } else if (PyTuple_Check(first) && n == 1) {
    Py_ssize_t inner = PyTuple_GET_SIZE(first);
    if (inner >= 2) {
      seq_ = first;
    } else if (inner == 1 && !PyTuple_Check(PyTuple_GET_ITEM(first, 0))) {
      single_ = PyTuple_GET_ITEM(first, 0);
    } else {
      single_ = first;
    }
  } else {
    seq_ = args;
  }
}

Py_ssize_t Operands::size() const {
  if (single_) return 1;
  if (!seq_) return 0;
  return list_ ? PyList_GET_SIZE(seq_) : PyTuple_GET_SIZE(seq_);
}

PyObject* Operands::get(Py_ssize_t i) const {
  if (single_) return Py_NewRef(single_);
  return Py_NewRef(list_ ? PyList_GET_ITEM(seq_, i) : PyTuple_GET_ITEM(seq_, i));
}

bool eval_args(const Registry& r, PyObject* args, OwnedList& out) {
  Operands ops(args);
  out.reserve(static_cast<std::size_t>(ops.size()));
  for (Py_ssize_t i = 0; i < ops.size(); ++i) {
    // The node gets a reference of its own, because evaluating it may run code that removes it
    // from the list.
    Owned node(ops.get(i));
    Owned value(exec_stmt(r, node.get()));
    if (!value) {
      out.clear();
      return false;
    }
    out.push_back(std::move(value));
  }
  return true;
}

bool eval_pair(const Registry& r, PyObject* args, Owned& first, Owned& second, bool& failed) {
  failed = false;
  Operands ops(args);
  // A list is refused even with two items, since evaluating the first could replace or remove the
  // second.
  if (!ops.fixed() || ops.size() != 2) return false;
  Owned a_node(ops.get(0));
  first = Owned(exec_stmt(r, a_node.get()));
  if (!first) {
    failed = true;
    return false;
  }
  Owned b_node(ops.get(1));
  second = Owned(exec_stmt(r, b_node.get()));
  if (!second) {
    // The first value is dropped too, so a failed pair hands back no half result.
    first = Owned();
    failed = true;
    return false;
  }
  return true;
}

bool truthy_or_false(PyObject* obj) {
  int t = PyObject_IsTrue(obj);
  if (t < 0) {
    PyErr_Clear();
    return false;
  }
  return t != 0;
}

}  // namespace brisel::kiln::core::registry
