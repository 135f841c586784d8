#include "brisel_kiln/src/vm/value/value.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/pair_cache.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {

Value int_value_from_i64(std::int64_t n) { return value::int_value_from_i64(n); }

namespace {

// Everything but a handle's common case, out of line: the paths below then
// call nothing but these and need no stack frame of their own. Internal, so
// that they are reached by a direct jump.
[[gnu::noinline]] void clone_rest(Value v) {
  if (v.is_struct()) {
    StructRegistry* registry = current_tables().structs;
    const StructRegistryOps* ops = struct_registry_ops();
    if (registry && ops) ops->incref(*registry, v.index());
  } else if (v.is_pyobj()) {
    auto r = object_table().clone_handle_checked(v.index());
    if (!r) value::note_fatal_error(r.error().message);
  } else {
    value::box_clone(v);
  }
}

[[gnu::noinline]] void release_rest(Value v) {
  if (v.is_pyobj()) {
    auto r = object_table().release_checked(v.index());
    if (!r) value::note_fatal_error(r.error().message);
  } else {
    value::box_release(v);
  }
}

}  // namespace

void value_clone_counted(Value v) {
  if (__builtin_expect(v.is_pyobj(), 1)) {
    ObjectTable* table = made_object_table();
    if (__builtin_expect(table != nullptr, 1) && table->try_clone(v.index())) return;
  }
  clone_rest(v);
}

namespace {

// The release of a counted word, the object of a slot it was the last
// handle of going to `drop`.
template <void (*drop)(PyObject*)>
__attribute__((always_inline)) inline void release_counted_with(Value v) {
  if (__builtin_expect(v.is_pyobj(), 1)) {
    ObjectTable* table = made_object_table();
    PyObject* freed;
    if (__builtin_expect(table != nullptr, 1) && table->try_release(v.index(), &freed)) {
      if (__builtin_expect(freed != nullptr, 0)) drop(freed);
      return;
    }
  }
  release_rest(v);
}

}  // namespace

// The object is dropped, or queued when this thread lacks the interpreter
// lock.
void value_release_counted(Value v) { release_counted_with<bind::release_object>(v); }

void value_release_counted_holding_lock(Value v) { release_counted_with<release_freed_object>(v); }

void value_replace_counted_holding_lock(Value add, Value drop) {
  if (__builtin_expect(add.is_pyobj() && drop.is_pyobj(), 1)) {
    ObjectTable* table = made_object_table();
    PyObject* freed;
    if (__builtin_expect(table != nullptr, 1) && table->try_clone_release(add.index(), drop.index(), &freed)) {
      if (freed) release_freed_object(freed);
      return;
    }
  }
  if (value_is_counted(add)) value_clone_counted(add);
  if (value_is_counted(drop)) value_release_counted_holding_lock(drop);
}

void value_release_two_holding_lock(Value a, Value b) {
  if (__builtin_expect(a.is_pyobj() && b.is_pyobj(), 1)) {
    ObjectTable* table = made_object_table();
    PyObject* freed_a;
    PyObject* freed_b;
    if (__builtin_expect(table != nullptr, 1) && table->try_release_two(a.index(), b.index(), &freed_a, &freed_b)) {
      if (freed_a) release_freed_object(freed_a);
      if (freed_b) release_freed_object(freed_b);
      return;
    }
  }
  if (value_is_counted(a)) value_release_counted_holding_lock(a);
  if (value_is_counted(b)) value_release_counted_holding_lock(b);
}

void release_if_bigint(Value v) { value::release_if_bigint(v); }

bool value_truthy(Value v) {
  if (v.is_float()) return (v.bits & 0x7FFFFFFFFFFFFFFFull) != 0;
  if (v.is_int()) return value::word_payload(v.bits) != 0;
  if (v.is_bool()) return v.as_bool();
  if (v.is_nil()) return false;
  if (v.is_struct() || v.is_vmfunc()) return true;
  if (v.is_bigint()) return value::bigint_mpz(v)->_mp_size != 0;
  if (v.is_complex()) {
    // What Python answers for a complex, without the round trip.
    const value::ComplexBox* c = value::complex_box(v);
    return c->re != 0.0 || c->im != 0.0;
  }
  // Symbol, PyObj and unused tags: Python decides. Conversion needs the
  // interpreter lock, so take it when this thread does not hold it.
  if (!Py_IsInitialized()) return true;
  PyGILState_STATE gil{};
  bool ensured = PyGILState_Check() == 0;
  if (ensured) gil = PyGILState_Ensure();
  PyObject* obj = value_to_py(v);
  int truth = obj ? PyObject_IsTrue(obj) : -1;
  if (truth < 0) PyErr_Clear();
  Py_XDECREF(obj);
  if (ensured) PyGILState_Release(gil);
  return truth != 0;
}

bool values_identical(Value a, Value b) {
  if (a == b) return true;
  if (!a.is_pyobj() || !b.is_pyobj()) return false;
  auto same = object_table().same_object(a.index(), b.index());
  if (!same) {
    value::note_fatal_error(same.error().message);
    return false;
  }
  return *same;
}

}  // namespace brisel::kiln::vm
