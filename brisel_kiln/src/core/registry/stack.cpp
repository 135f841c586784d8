#include "brisel_kiln/src/bind/object.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/registry.h"

namespace brisel::kiln::core::registry {
namespace stack_detail {

// Evaluates the first operand and pushes it; the value (borrowed from the
// stack's reference) or null. A failed evaluation pushes nothing.
PyObject* push_first(const Registry& r, PyObject* args) {
  PyObject* value = exec_stmt(r, PyTuple_GET_ITEM(args, 0));
  if (!value) return nullptr;
  auto stack = r.value_stack.try_borrow_mut();
  if (!stack) {
    Py_DECREF(value);
    return bind::raise_borrow_error(stack.error());
  }
  stack->push_back(value);
  return value;
}

}  // namespace stack_detail

PyObject* push_impl(const Registry& r, PyObject* args) {
  if (!stack_detail::push_first(r, args)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* push_peek_impl(const Registry& r, PyObject* args) {
  PyObject* value = stack_detail::push_first(r, args);
  return value ? Py_NewRef(value) : nullptr;
}

PyObject* pop_impl(const Registry& r, PyObject*) {
  auto stack = r.value_stack.try_borrow_mut();
  if (!stack) return bind::raise_borrow_error(stack.error());
  if (stack->empty()) {
    PyErr_SetString(PyExc_IndexError, "Stack is empty");
    return nullptr;
  }
  PyObject* top = stack->back();
  stack->pop_back();
  return top;
}

}  // namespace brisel::kiln::core::registry
