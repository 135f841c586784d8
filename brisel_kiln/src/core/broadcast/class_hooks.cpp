/*
 * Holds the installed class table and the two types it yields, and decides for each element
 * whether a broadcast passes on the element itself or a deep copy. Installing a table drops the
 * types resolved from the previous one, so later arguments are judged by the new table's getters.
 */
#include "brisel_kiln/src/core/broadcast/class_hooks.h"

namespace brisel::kiln::core::broadcast {
namespace class_hooks_detail {

// Every broadcast runs with the interpreter lock held, which serialises the
// table and its resolved types.
struct ResolvedClasses {
  const BroadcastClassOps* ops = nullptr;
  PyTypeObject* vmfunction = nullptr;  // strong references once found
  PyTypeObject* structs = nullptr;
};
ResolvedClasses resolved;

void resolve(PyTypeObject*& slot, PyTypeObject* (*getter)()) {
  // A getter that gives null leaves the slot empty, so it is asked again for the next argument.
  if (slot || !getter) return;
  if (PyTypeObject* type = getter()) slot = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
}

}  // namespace class_hooks_detail

using namespace class_hooks_detail;

void install_broadcast_class_ops(const BroadcastClassOps* ops) {
  Py_CLEAR(resolved.vmfunction);
  Py_CLEAR(resolved.structs);
  resolved.ops = ops;
}

PyObject* prepare_broadcast_arg(PyObject* callable, PyObject* element) {
  const BroadcastClassOps* ops = resolved.ops;
  if (!ops) return Py_NewRef(element);
  resolve(resolved.vmfunction, ops->vmfunction_type);
  resolve(resolved.structs, ops->struct_type);
  // The callable is tested first: for a VMFunction even a struct element goes through uncopied.
  if (resolved.vmfunction && PyObject_TypeCheck(callable, resolved.vmfunction)) return Py_NewRef(element);
  if (resolved.structs && ops->deep_copy_struct && PyObject_TypeCheck(element, resolved.structs)) {
    return ops->deep_copy_struct(element);
  }
  return Py_NewRef(element);
}

}  // namespace brisel::kiln::core::broadcast
