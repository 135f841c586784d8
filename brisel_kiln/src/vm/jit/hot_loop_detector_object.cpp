/*
 * Wraps the C++ HotLoopDetector as a Python class. A key method first binds and reads its argument
 * through key_argument, then borrows the detector out of the instance, then calls it and turns the
 * answer into a Python object; a null return at any of these steps passes the failure to the
 * interpreter. The item table pairs the Python names with the wrappers, the class spec points to
 * that table, and type_object_HotLoopDetector hands the spec to the binding layer to get the type.
 */
#include "brisel_kiln/src/vm/jit/hot_loop_detector_object.h"

#include <cstdint>
#include <string_view>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"

namespace brisel::kiln::vm {
namespace hot_loop_detector_object_detail {

// Declared ahead to break a cycle: detector_new needs the spec, the spec points to detector_items,
// and that table lists detector_new. The extern also gives the const object external linkage,
// without which it could not be declared before its definition.
extern const bind::ClassSpec detector_spec;
bind::TypeCell detector_cell;

const bind::Signature new_sig("HotLoopDetector.__new__", "(threshold=...)");

// An omitted threshold leaves a[0] empty, so the default stands, while HotLoopDetector(5) gives 5.
// A value that to_u32 refuses ends the call before an instance is made.
PyObject* detector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  std::uint32_t threshold = kDefaultHotThreshold;
  if (a[0]) {
    auto t = bind::to_u32(a[0], "threshold");
    if (!t) return nullptr;
    threshold = *t;
  }
  return bind::new_instance(type, detector_spec, HotLoopDetector(threshold));
}

// The one argument of the key methods, bound and read as text.
struct KeyArg {
  bind::BoundArgs a;
  std::string_view key;
};

// On false the caller returns null at once and must not use `out`. The key is a view, not a copy,
// so it is good only while the argument's text lives; the wrappers use it within the same call and
// keep no hold on it.
bool key_argument(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  KeyArg& out) {
  if (!bind::bind_fast(sig, args, nargs, kwnames, out.a)) return false;
  auto key = bind::to_str(out.a[0], "func_id");
  if (!key) return false;
  out.key = *key;
  return true;
}

const bind::Signature record_call_sig("HotLoopDetector.record_call", "(func_id)");
const bind::Signature mark_compiled_sig("HotLoopDetector.mark_compiled", "(func_id)");
const bind::Signature is_hot_sig("HotLoopDetector.is_hot", "(func_id)");
const bind::Signature is_compiled_sig("HotLoopDetector.is_compiled", "(func_id)");

PyObject* record_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  KeyArg k;
  if (!key_argument(record_call_sig, args, nargs, kwnames, k)) return nullptr;
  // Borrowed only after the argument is read, so a bad argument fails without taking the instance.
  auto d = bind::borrow_mut<HotLoopDetector>(self);
  if (!d) return nullptr;
  return PyBool_FromLong(d->record_call(k.key));
}

PyObject* mark_compiled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  KeyArg k;
  if (!key_argument(mark_compiled_sig, args, nargs, kwnames, k)) return nullptr;
  auto d = bind::borrow_mut<HotLoopDetector>(self);
  if (!d) return nullptr;
  d->mark_compiled(k.key);
  Py_RETURN_NONE;
}

PyObject* is_hot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  KeyArg k;
  if (!key_argument(is_hot_sig, args, nargs, kwnames, k)) return nullptr;
  auto d = bind::borrow<HotLoopDetector>(self);
  // A failed borrow gives null, which Python sees as an exception and not as False.
  return d ? PyBool_FromLong(d->is_hot(k.key)) : nullptr;
}

PyObject* is_compiled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  KeyArg k;
  if (!key_argument(is_compiled_sig, args, nargs, kwnames, k)) return nullptr;
  auto d = bind::borrow<HotLoopDetector>(self);
  return d ? PyBool_FromLong(d->is_compiled(k.key)) : nullptr;
}

PyObject* get_stats(PyObject* self, PyObject*) {
  auto d = bind::borrow<HotLoopDetector>(self);
  if (!d) return nullptr;
  // The "n" format reads a Py_ssize_t from the variable arguments, where nothing converts a size
  // for it, hence the casts. All three sizes are read under one borrow.
  return Py_BuildValue("{s:n,s:n,s:n}", "total_functions_tracked", static_cast<Py_ssize_t>(d->counters.size()),
                       "hot_functions", static_cast<Py_ssize_t>(d->hot.size()), "compiled_functions",
                       static_cast<Py_ssize_t>(d->compiled.size()));
}

PyObject* reset(PyObject* self, PyObject*) {
  auto d = bind::borrow_mut<HotLoopDetector>(self);
  if (!d) return nullptr;
  d->reset();
  Py_RETURN_NONE;
}

// The signatures given here are the same objects the wrappers bind against, so a changed parameter
// is edited in one place. The two entries without a signature take no arguments.
const bind::ClassItem detector_items[] = {
    bind::method("record_call", record_call, record_call_sig,
                 "Record a function call. Returns true if function just became hot."),
    bind::method("mark_compiled", mark_compiled, mark_compiled_sig, "Mark a function as compiled (stop tracking it)."),
    bind::method("is_hot", is_hot, is_hot_sig, "Check if a function is currently hot."),
    bind::method("is_compiled", is_compiled, is_compiled_sig, "Check if a function has been compiled."),
    bind::method("get_stats", get_stats, "Get profiling statistics."),
    bind::method("reset", reset, "Reset all profiling data."),
    bind::slot(Py_tp_new, detector_new),
};

const bind::ClassSpec detector_spec = {
    .name = "HotLoopDetector",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .layout = bind::layout_of<HotLoopDetector>(),
    .declared_items = detector_items,
};

}  // namespace hot_loop_detector_object_detail

PyTypeObject* type_object_HotLoopDetector() {
  return bind::get_type_object(hot_loop_detector_object_detail::detector_cell,
                               hot_loop_detector_object_detail::detector_spec);
}

}  // namespace brisel::kiln::vm
