// The boundary of the binding layer: every native function the interpreter
// calls through this layer (methods, protocol slots, property accessors,
// module functions, class attributes) runs inside one guard, so that no
// C++ exception crosses into the interpreter and no error recorded by the
// value layer is left behind:
//
//   std::bad_alloc           -> MemoryError
//   any other C++ exception  -> RuntimeError "internal error: {what}"
//   an error recorded with brisel::value::note_fatal_error during the call
//                            -> the panic exception with its text; the
//                               function's result is dropped
//
// Binding code never calls these: create_class_type and add_function put the
// guard in front of every function they install; a module's exec slot names
// guarded_exec<its function>. A guard is a trampoline
// taken from a fixed pool per function type; a pool that runs dry makes type
// creation fail with SystemError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <type_traits>

namespace brisel::kiln::bind {

// The guarded form of `fn` (a function of the slot's type, as void*), or
// `fn` itself for slots that the interpreter calls with no error channel
// (release, traversal, clearing, finalisation). Null with SystemError set
// when the slot's pool is exhausted.
void* guard_slot(int slot_id, void* fn);

// The guarded form of a method or module function with the calling
// convention `flags` (METH_NOARGS, METH_O, METH_VARARGS[|METH_KEYWORDS],
// METH_FASTCALL[|METH_KEYWORDS]); null with SystemError set when the pool is
// exhausted or the convention is not served.
PyCFunction guard_method(int flags, PyCFunction fn);

namespace guard_detail {
// Turns the exception being handled into the interpreter's error. Call only
// inside a catch block.
void set_error_from_current_exception();
// True after the call when the value layer recorded an error on this
// thread; sets the panic exception with its text.
bool raise_recorded_error();
}  // namespace guard_detail

// Runs `body` (returning a PyObject*, int or Py_ssize_t where `failure` is
// the error value) inside the guard; for the layer's own trampolines.
template <class R, class F>
R guarded_call(R failure, F&& body) noexcept {
  R result;
  try {
    result = body();
  } catch (...) {
    guard_detail::set_error_from_current_exception();
    return failure;
  }
  if (guard_detail::raise_recorded_error()) {
    if constexpr (std::is_same_v<R, PyObject*>) Py_XDECREF(result);
    return failure;
  }
  return result;
}

// A module's exec slot behind the guard:
//   {Py_mod_exec, reinterpret_cast<void*>(bind::guarded_exec<module_exec>)}
template <int (*Exec)(PyObject*)>
int guarded_exec(PyObject* module) noexcept {
  return guarded_call<int>(-1, [&] { return Exec(module); });
}

}  // namespace brisel::kiln::bind
