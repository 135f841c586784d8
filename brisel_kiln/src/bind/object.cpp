#include "brisel_kiln/src/bind/object.h"

#include <string>
#include <utility>

#include "brisel_kiln/src/bind/class.h"

namespace brisel::kiln::bind {

PyObject* raise_borrow_error(BorrowError e) {
  PyErr_SetString(PyExc_RuntimeError, borrow_error_text(e));
  return nullptr;
}

PyObject* panic_borrow_error(BorrowError e) { return raise_panic(borrow_error_text(e)); }

PyObject* raise_unsendable(const char* path) {
  return raise_panic(std::string(path) + " is unsendable, but sent to another thread");
}

bool check_thread(PyObject* obj) {
  const ObjectCore& core = core_of(obj);
  if (!core.bound_path || core.owner == std::this_thread::get_id()) return true;
  raise_unsendable(core.bound_path);
  return false;
}

PyObject* raise_not_live(PyObject* obj) {
  return raise_panic(std::string(Py_TYPE(obj)->tp_name) + " object has no native state");
}

PyObject* alloc_instance(PyTypeObject* type, const ClassSpec& spec) {
  drain_deferred();
  allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  // The allocator zeroed the memory; give the core its proper state before
  // a collection can look at it.
  ObjectCore* core = new (&reinterpret_cast<ObjectHead*>(obj)->core) ObjectCore();
  if (spec.thread_bound) {
    core->bound_path = spec.thread_bound;
    core->owner = std::this_thread::get_id();
  }
  return obj;
}

namespace object_detail {

ReleaseStep begin_release(PyObject* obj) {
  drain_deferred();
  ObjectCore& core = core_of(obj);
  if (!core.live) return ReleaseStep::Free;
  if (core.bound_path && core.owner != std::this_thread::get_id()) {
    PyObject* pending = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", core.bound_path);
    PyErr_FormatUnraisable("Exception ignored while releasing a %s object", Py_TYPE(obj)->tp_name);
    PyErr_SetRaisedException(pending);
    return ReleaseStep::Keep;
  }
  return ReleaseStep::Drop;
}

void finish_release(PyObject* obj) {
  ObjectCore& core = core_of(obj);
  Py_CLEAR(core.dict);
  PyTypeObject* tp = Py_TYPE(obj);
  tp->tp_free(obj);
  Py_DECREF(tp);
}

int traverse_head(PyObject* obj, traverseproc own, visitproc visit, void* arg) {
  // Find the class that uses `own`, then the nearest base above it with a
  // traverse of its own.
  PyTypeObject* tp = Py_TYPE(obj);
  while (tp && tp->tp_traverse != own) tp = tp->tp_base;
  PyTypeObject* base = tp ? tp->tp_base : nullptr;
  while (base && base->tp_traverse == own) base = base->tp_base;
  if (base && base->tp_traverse) {
    if (int r = base->tp_traverse(obj, visit, arg)) return r;
  }
  // Instances of heap types hold a reference to their type.
  if (!(base && base->tp_traverse && PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)))
    Py_VISIT(Py_TYPE(obj));
  Py_VISIT(core_of(obj).dict);
  return 0;
}

bool begin_clear(PyObject* obj) {
  if (!check_thread(obj)) return false;
  ObjectCore& core = core_of(obj);
  if (!core.borrow.try_exclusive()) {
    raise_borrow_error(BorrowError::Borrowed);
    return false;
  }
  return true;
}

void end_clear(PyObject* obj) {
  ObjectCore& core = core_of(obj);
  PyObject* dict = std::exchange(core.dict, nullptr);
  core.borrow.release_exclusive();
  // Dropped after the borrow is given back: finalisers may use the object.
  Py_XDECREF(dict);
}

}  // namespace object_detail
}  // namespace brisel::kiln::bind
