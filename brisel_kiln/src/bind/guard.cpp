/*
 * Wraps native functions so that the interpreter can call them by plain C pointer while exceptions
 * and recorded errors are caught on the way out. guard_slot and guard_method choose a Pool by C
 * signature; its take stores the target and returns the trampoline of the same index, which runs
 * that target through guarded_call. guarded_call relies on the two error functions defined first
 * here. Pool state is static, shared by slots and methods of one signature, filled under a mutex
 * and never given back.
 */
#include "brisel_kiln/src/bind/guard.h"

#include <array>
#include <bit>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/bind/panic.h"

namespace brisel::kiln::bind {
namespace guard_detail {

void set_error_from_current_exception() {
  try {
    // Rethrowing lets the handlers below sort the exception by type; with none being handled, this
    // would terminate the process. bad_alloc derives from std::exception, so its handler has to
    // come first.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error: unknown exception");
  }
}

bool raise_recorded_error() {
  if (!value::has_fatal_error()) return false;
  std::optional<std::string> message = value::take_fatal_error();
  // Takes the call's own exception, if any, out of the thread state, so that raise_panic starts
  // without one and the exception can be attached below.
  PyObject* pending = PyErr_GetRaisedException();
  raise_panic(message ? *message : std::string("fatal internal error"));
  // The recorded error is the cause of whatever the call raised.
  if (pending) {
    // A context can only be set on the exception object, so the panic is fetched and then raised
    // again, which hands its reference back.
    PyObject* panic = PyErr_GetRaisedException();
    if (panic) PyException_SetContext(panic, pending);  // steals pending
    else Py_DECREF(pending);
    PyErr_SetRaisedException(panic);
  }
  return true;
}

// The error value of the slot's return type: null for objects, -1 for int and Py_ssize_t.
template <class R>
constexpr R failure_value() {
  if constexpr (std::is_pointer_v<R>) return nullptr;
  else return static_cast<R>(-1);
}

// A fixed set of trampolines for one function type. Each trampoline calls
// its target inside the guard; one target is given one trampoline however
// many classes install it.
template <class Fn, std::size_t N>
struct Pool;

template <class R, class... A, std::size_t N>
struct Pool<R (*)(A...), N> {
  using Fn = R (*)(A...);

  template <std::size_t I>
  static R trampoline(A... a) noexcept {
    // Reads the target without the mutex: take writes targets[I] before it hands out this
    // trampoline, and the entry does not change afterwards.
    return guarded_call<R>(failure_value<R>(), [&] { return targets[I](a...); });
  }

  // A C function pointer carries no data of its own, so the index is compiled into a separate
  // function for each entry.
  template <std::size_t... I>
  static constexpr std::array<Fn, N> make_table(std::index_sequence<I...>) {
    return {&trampoline<I>...};
  }

  // The first function taken gets targets[0], index value 1 and table[0]; taking it again finds
  // that 1 and returns table[0] without using another entry.
  static Fn take(Fn fn) {
    static constexpr std::array<Fn, N> table = make_table(std::make_index_sequence<N>{});
    std::lock_guard<std::mutex> lock(mutex);
    // Found through a hash index: every method of every class comes here
    // at module start, and a scan of the targets taken so far made that
    // quadratic.
    std::size_t at = home(fn);
    // Entries are never removed, so reaching an empty one proves that the function is new. The
    // mask wraps the probe from the last entry to the first.
    for (; index[at] != 0; at = (at + 1) & (kIndexSize - 1)) {
      if (targets[index[at] - 1] == fn) return table[index[at] - 1];
    }
    // Tested after the search, so functions already taken still get their trampoline from a full
    // pool.
    if (used == N) {
      PyErr_SetString(PyExc_SystemError, "the binding layer ran out of guarded entry points");
      return nullptr;
    }
    targets[used] = fn;
    index[at] = static_cast<std::uint16_t>(used + 1);
    return table[used++];
  }

  // At most half full: a probe meets an empty entry soon.
  static constexpr std::size_t kIndexSize = std::bit_ceil(2 * N);
  // The index stores positions plus one, up to N, in 16 bits.
  static_assert(N < 0xFFFF);
  static std::size_t home(Fn fn) {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(fn));
    // The shift leaves 24 bits, more than the largest index needs, and the mask works because
    // kIndexSize is a power of two: for N = 768 it is 2048.
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 40) & (kIndexSize - 1);
  }

  static inline Fn targets[N] = {};
  // 1 + the position in `targets` of the target hashed there; 0 for none.
  static inline std::uint16_t index[kIndexSize] = {};
  static inline std::size_t used = 0;
  static inline std::mutex mutex;
};

using Unary = Pool<PyObject* (*)(PyObject*), 256>;
using SizeOf = Pool<Py_ssize_t (*)(PyObject*), 128>;
using Inquiry = Pool<int (*)(PyObject*), 64>;
using Binary = Pool<PyObject* (*)(PyObject*, PyObject*), 768>;
using Ternary = Pool<PyObject* (*)(PyObject*, PyObject*, PyObject*), 128>;
using New = Pool<PyObject* (*)(PyTypeObject*, PyObject*, PyObject*), 128>;
using Rich = Pool<PyObject* (*)(PyObject*, PyObject*, int), 64>;
using IntTernary = Pool<int (*)(PyObject*, PyObject*, PyObject*), 64>;
using IntBinary = Pool<int (*)(PyObject*, PyObject*), 32>;
using SizeArg = Pool<PyObject* (*)(PyObject*, Py_ssize_t), 32>;
using SizeAssign = Pool<int (*)(PyObject*, Py_ssize_t, PyObject*), 32>;
using Fast = Pool<PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*), 768>;
using FastNoKw = Pool<PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t), 64>;

// Nothing checks that fn really has the signature of P; the switches below must pair them
// correctly.
template <class P>
void* take_as(void* fn) {
  return reinterpret_cast<void*>(P::take(reinterpret_cast<typename P::Fn>(fn)));
}

}  // namespace guard_detail

void* guard_slot(int slot_id, void* fn) {
  using namespace guard_detail;
  // This null comes back without an error set, unlike the null of an exhausted pool.
  if (!fn) return fn;
  switch (slot_id) {
    // tp_iternext may return null with no error to end the iteration; the guard passes that
    // through unchanged.
    case Py_tp_repr: case Py_tp_str: case Py_tp_iter: case Py_tp_iternext:
    case Py_nb_negative: case Py_nb_positive: case Py_nb_absolute: case Py_nb_invert:
    case Py_nb_int: case Py_nb_float: case Py_nb_index:
    case Py_am_await: case Py_am_aiter: case Py_am_anext:
      return take_as<Unary>(fn);
    // Py_hash_t is the same type as Py_ssize_t, so hashes and lengths can share a pool.
    case Py_tp_hash: case Py_mp_length: case Py_sq_length:
      return take_as<SizeOf>(fn);
    case Py_nb_bool:
      return take_as<Inquiry>(fn);
    case Py_tp_getattro: case Py_mp_subscript: case Py_sq_concat: case Py_sq_inplace_concat:
    case Py_nb_add: case Py_nb_subtract: case Py_nb_multiply: case Py_nb_remainder: case Py_nb_divmod:
    case Py_nb_lshift: case Py_nb_rshift: case Py_nb_and: case Py_nb_xor: case Py_nb_or:
    case Py_nb_floor_divide: case Py_nb_true_divide: case Py_nb_matrix_multiply:
    case Py_nb_inplace_add: case Py_nb_inplace_subtract: case Py_nb_inplace_multiply:
    case Py_nb_inplace_remainder: case Py_nb_inplace_lshift: case Py_nb_inplace_rshift:
    case Py_nb_inplace_and: case Py_nb_inplace_xor: case Py_nb_inplace_or:
    case Py_nb_inplace_floor_divide: case Py_nb_inplace_true_divide: case Py_nb_inplace_matrix_multiply:
      return take_as<Binary>(fn);
    case Py_tp_call: case Py_nb_power: case Py_nb_inplace_power: case Py_tp_descr_get:
      return take_as<Ternary>(fn);
    case Py_tp_new:
      return take_as<New>(fn);
    case Py_tp_richcompare:
      return take_as<Rich>(fn);
    case Py_tp_setattro: case Py_mp_ass_subscript: case Py_tp_descr_set: case Py_tp_init:
      return take_as<IntTernary>(fn);
    case Py_sq_contains:
      return take_as<IntBinary>(fn);
    case Py_sq_item: case Py_sq_repeat: case Py_sq_inplace_repeat:
      return take_as<SizeArg>(fn);
    case Py_sq_ass_item:
      return take_as<SizeAssign>(fn);
    default:
      // Release, traversal, clearing, finalisation and the type's tables.
      return fn;
  }
}

PyCFunction guard_method(int flags, PyCFunction fn) {
  using namespace guard_detail;
  void* raw = reinterpret_cast<void*>(fn);
  void* out = nullptr;
  // These flags change how the method is bound, not its C signature, so they play no part in the
  // choice.
  switch (flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST)) {
    // All three take two object pointers, so they draw on the same 768 entries as the binary
    // slots.
    case METH_NOARGS:
    case METH_O:
    case METH_VARARGS:
      out = take_as<Binary>(raw);
      break;
    case METH_VARARGS | METH_KEYWORDS:
      out = take_as<Ternary>(raw);
      break;
    case METH_FASTCALL:
      out = take_as<FastNoKw>(raw);
      break;
    case METH_FASTCALL | METH_KEYWORDS:
      out = take_as<Fast>(raw);
      break;
    default:
      PyErr_Format(PyExc_SystemError, "the binding layer does not guard calling convention %d", flags);
      return nullptr;
  }
  return reinterpret_cast<PyCFunction>(out);
}

}  // namespace brisel::kiln::bind
