// Which objects are the operands of an Op's argument tuple, shared by the
// handlers that evaluate all their operands (eval_args) and the lazy ones
// that evaluate them one at a time (Operands):
//   ()                  no operands
//   ([a, b], ...)       the list's items; the rest is ignored
//   ((a, b, ...),)      the inner tuple's items
//   (((a, b),),)        the one-item tuple itself (a tuple evaluates to itself)
//   ((a,),)             a
//   ((),)               the empty tuple
//   (a, b, ...)         the items
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_kiln/src/core/registry/owned.h"

namespace brisel::kiln::core::registry {

struct Registry;

class Operands {
 public:
  // `args` is a tuple and must outlive the view.
  explicit Operands(PyObject* args);
  // A list's current length: a list that shrinks while its items are
  // evaluated ends the walk early.
  Py_ssize_t size() const;
  // A new reference to operand `i` (`i` < size()).
  PyObject* get(Py_ssize_t i) const;
  // Whether size() cannot change while operands are evaluated (no list).
  bool fixed() const { return !list_; }

 private:
  PyObject* seq_ = nullptr;     // a tuple or list whose items are the operands
  PyObject* single_ = nullptr;  // or the single operand
  bool list_ = false;
};

// Every operand evaluated with exec_stmt, in order; false with the first
// failure (the values computed so far are released).
bool eval_args(const Registry& r, PyObject* args, OwnedList& out);

// The two operands of a fixed pair evaluated in order, without an operand
// list: false (nothing set, no error) when `args` holds no fixed pair;
// false with the error of the first failure otherwise.
bool eval_pair(const Registry& r, PyObject* args, Owned& first, Owned& second, bool& failed);

// The truth of `obj`; false when the truth test raises (the error dropped).
bool truthy_or_false(PyObject* obj);

}  // namespace brisel::kiln::core::registry
