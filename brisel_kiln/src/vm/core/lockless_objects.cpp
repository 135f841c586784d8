#include "brisel_kiln/src/vm/core/lockless_objects.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "brisel_core/src/common/spin_lock.h"
#include "brisel_core/src/value/boxes.h"

namespace brisel::kiln::vm {
namespace lockless_objects_detail {

// The runs that want the interpreter lock take their turn here first: a
// run holds the lock for a few steps, and a thread that waits for the
// lock itself sleeps until the holder's hand-over wakes it, many times
// longer than the hold. So they meet the interpreter lock one at a time,
// mostly free, and wait for one another by spinning.
common::SpinLock lockless_turn;

// The word of a float or a compact int item, as the loops read a list's
// number items (core/number_items.h); anything else is left to them.
bool number_word(PyObject* item, Value* out) {
  if (Py_IS_TYPE(item, &PyFloat_Type)) {
    *out = Value::from_double(PyFloat_AS_DOUBLE(item));
    return true;
  }
  if (Py_IS_TYPE(item, &PyLong_Type) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
    *out = Value::int47(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
    return true;
  }
  return false;
}

bool position(Value key, Py_ssize_t n, Py_ssize_t* at) {
  if (!key.is_int()) return false;
  std::int64_t i = key.as_int();
  if (i < 0) i += n;
  if (i < 0 || i >= n) return false;
  *at = static_cast<Py_ssize_t>(i);
  return true;
}

// A new object of an immediate word.
PyObject* object_of(Value v) {
  if (v.is_int()) return PyLong_FromLongLong(v.as_int());
  if (v.is_float()) return PyFloat_FromDouble(v.as_double());
  if (v.is_bool()) return Py_NewRef(v.as_bool() ? Py_True : Py_False);
  if (v.is_nil()) return Py_NewRef(Py_None);
  return nullptr;
}

// The immediate word of a builtin's answer, as the run's words hold them.
bool word_of(PyObject* obj, Value* out) {
  if (PyBool_Check(obj)) {
    *out = Value::boolean(obj == Py_True);
    return true;
  }
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || (n == -1 && PyErr_Occurred()) || !value::fits_int47(n)) return false;
    *out = Value::int47(n);
    return true;
  }
  if (PyFloat_CheckExact(obj)) {
    *out = Value::from_double(PyFloat_AS_DOUBLE(obj));
    return true;
  }
  if (obj == Py_None) {
    *out = Value::nil();
    return true;
  }
  return false;
}

// The builtins' answers that need no object, as Python computes them: abs,
// min and max of numbers, int of an int, float of a number. False for
// anything else, which the call itself answers.
bool number_double(Value v, double* d) {
  if (v.is_float()) *d = v.as_double();
  else if (v.is_int()) *d = static_cast<double>(v.as_int());  // exact: 47 bits
  else return false;
  return true;
}

bool native_answer(LocklessObject::Native which, const Value* args, std::uint32_t argc, Value* out) {
  using N = LocklessObject::Native;
  switch (which) {
    case N::Abs:
      if (argc != 1) return false;
      if (args[0].is_float()) {
        *out = Value::from_double(std::fabs(args[0].as_double()));
        return true;
      }
      if (args[0].is_int() && value::fits_int47(std::abs(args[0].as_int()))) {
        *out = Value::int47(std::abs(args[0].as_int()));
        return true;
      }
      return false;
    case N::Min:
    case N::Max: {
      // The first of the least (greatest): a later one replaces it only
      // when it compares less (greater), as min and max compare.
      if (argc < 2) return false;
      Value best = args[0];
      double b = 0;
      if (!number_double(best, &b)) return false;
      for (std::uint32_t i = 1; i < argc; ++i) {
        double d = 0;
        if (!number_double(args[i], &d)) return false;
        if (which == N::Min ? d < b : d > b) {
          best = args[i];
          b = d;
        }
      }
      *out = best;
      return true;
    }
    case N::Int:
      if (argc != 1 || !args[0].is_int()) return false;
      *out = args[0];
      return true;
    case N::Float:
      if (argc != 1) return false;
      if (args[0].is_float()) *out = args[0];
      else if (args[0].is_int()) *out = Value::from_double(static_cast<double>(args[0].as_int()));
      else return false;
      return true;
    default:
      return false;
  }
}

}  // namespace lockless_objects_detail

void LockHold::take() {
  if (held_) {
    used_ = true;
    return;
  }
  lockless_objects_detail::lockless_turn.lock();
  if (ensured_) {
    PyEval_RestoreThread(std::exchange(saved_, nullptr));
  } else {
    state_ = static_cast<int>(PyGILState_Ensure());
    ensured_ = true;
  }
  held_ = true;
  used_ = false;
  holds_ = 0;
}

void LockHold::stretch_ended() {
  if (!held_) return;
  if (std::exchange(used_, false) && ++holds_ < kMaxHolds) return;
  give_up();
}

void LockHold::give_up() {
  held_ = false;
  used_ = false;
  saved_ = PyEval_SaveThread();
  lockless_objects_detail::lockless_turn.unlock();
}

void LockHold::release() {
  if (!ensured_) return;
  if (!held_) {
    lockless_objects_detail::lockless_turn.lock();
    PyEval_RestoreThread(std::exchange(saved_, nullptr));
  }
  held_ = false;
  used_ = false;
  ensured_ = false;
  PyGILState_Release(static_cast<PyGILState_STATE>(state_));
  lockless_objects_detail::lockless_turn.unlock();
}

void take_lockless_snapshot(LocklessObject& obj) {
  using namespace lockless_objects_detail;
  const Py_ssize_t n = PyList_GET_SIZE(obj.object);
  obj.items.assign(static_cast<std::size_t>(n), Value::nil());
  obj.number.assign(static_cast<std::size_t>(n), false);
  for (Py_ssize_t i = 0; i < n; ++i) {
    obj.number[static_cast<std::size_t>(i)] = number_word(PyList_GET_ITEM(obj.object, i), &obj.items[static_cast<std::size_t>(i)]);
  }
  obj.snapshot = true;
}

bool lockless_snapshot_holds(const LocklessObject& obj) {
  using namespace lockless_objects_detail;
  if (!obj.snapshot) return true;
  const Py_ssize_t n = PyList_GET_SIZE(obj.object);
  if (static_cast<std::size_t>(n) != obj.items.size()) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Value v = Value::nil();
    const bool number = number_word(PyList_GET_ITEM(obj.object, i), &v);
    if (number != obj.number[static_cast<std::size_t>(i)] || (number && v.bits != obj.items[static_cast<std::size_t>(i)].bits))
      return false;
  }
  return true;
}

bool lockless_item(LockHold& lock, const LocklessObject& obj, Value key, Value* out) {
  using namespace lockless_objects_detail;
  Py_ssize_t at = 0;
  if (obj.snapshot) {
    if (!position(key, static_cast<Py_ssize_t>(obj.items.size()), &at) || !obj.number[static_cast<std::size_t>(at)])
      return false;
    *out = obj.items[static_cast<std::size_t>(at)];
    return true;
  }
  if (obj.kind == LocklessObject::Kind::Tuple) {
    return position(key, PyTuple_GET_SIZE(obj.object), &at) && number_word(PyTuple_GET_ITEM(obj.object, at), out);
  }
  if (obj.kind != LocklessObject::Kind::List || !key.is_int()) return false;
  lock.take();
  return position(key, PyList_GET_SIZE(obj.object), &at) && number_word(PyList_GET_ITEM(obj.object, at), out);
}

bool lockless_len(LockHold& lock, const LocklessObject& obj, Value* out) {
  if (obj.snapshot) {
    *out = Value::int47(static_cast<std::int64_t>(obj.items.size()));
    return true;
  }
  if (obj.kind == LocklessObject::Kind::Tuple) {
    *out = Value::int47(PyTuple_GET_SIZE(obj.object));
    return true;
  }
  if (obj.kind != LocklessObject::Kind::List) return false;
  lock.take();
  *out = Value::int47(PyList_GET_SIZE(obj.object));
  return true;
}

bool lockless_builtin_call(LockHold& lock, const LocklessObject& fn, const Value* args, std::uint32_t argc,
                           Value* out) {
  using namespace lockless_objects_detail;
  constexpr std::uint32_t kMaxArgs = 4;
  if (fn.kind != LocklessObject::Kind::Builtin || fn.len || argc > kMaxArgs) return false;
  if (native_answer(fn.native, args, argc, out)) return true;
  for (std::uint32_t i = 0; i < argc; ++i) {
    if (!args[i].is_int() && !args[i].is_float() && !args[i].is_bool() && !args[i].is_nil()) return false;
  }
  lock.take();
  std::array<PyObject*, kMaxArgs> objects{};
  bool ok = true;
  for (std::uint32_t i = 0; i < argc && ok; ++i) ok = (objects[i] = object_of(args[i])) != nullptr;
  PyObject* answer = ok ? PyObject_Vectorcall(fn.object, objects.data(), argc, nullptr) : nullptr;
  for (PyObject* o : objects) Py_XDECREF(o);
  ok = answer && word_of(answer, out);
  Py_XDECREF(answer);
  // A failure is the ordinary run's to raise again.
  if (!ok) PyErr_Clear();
  return ok;
}

}  // namespace brisel::kiln::vm
