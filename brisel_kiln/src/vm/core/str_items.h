// The hot loop's paths of str operands: `+` of two strs (appending in
// place to a str that nothing else can see), `==` and `!=` of two strs,
// and `in` on a str or a small tuple. Each decides from the objects alone,
// runs no Python code and gives what the general road (the host's
// operators) gives; where it cannot tell, it does nothing and the general
// loop runs the instruction.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "brisel_core/src/value/word.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/core/number_items.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/hot_code.h"
#include "brisel_kiln/src/vm/frame/str_growth.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/ops/dict_entries.h"
#include "brisel_kiln/src/vm/ops/set_entries.h"

namespace brisel::kiln::vm {

// Whether `x` may grow in place to hold `y` behind its characters: the
// characters of `y` fit its kind, and an ASCII `x` stays ASCII.
inline bool str_appends_in_kind(PyObject* x, PyObject* y) {
  return PyUnicode_KIND(y) == PyUnicode_KIND(x) && (!PyUnicode_IS_ASCII(x) || PyUnicode_IS_ASCII(y));
}

// The least length of a grown str for which str_add keeps room to spare:
// below it the small-object allocator resizes in place as cheaply, and
// a short str (often a piece of a larger text) keeps no spare room.
inline constexpr Py_ssize_t kStrGrowthFloor = 256;

// Whether `x`, a str that nothing but the caller's words and `growth` may
// hold, may take characters in place: ASCII (its UTF-8 form its own
// data), never hashed (a hash kept on it would go stale) and not interned.
inline bool str_grows_in_place(PyObject* x) {
  return PyUnicode_IS_COMPACT_ASCII(x) && reinterpret_cast<PyASCIIObject*>(x)->hash == -1 &&
         !PyUnicode_CHECK_INTERNED(x);
}

// Writes the ASCII `y` behind the first `nx` characters of `x`, whose block
// has room for them, and makes that its length. A short piece (the common
// one) is copied without a call.
__attribute__((always_inline)) inline void str_write_behind(PyObject* x, Py_ssize_t nx, PyObject* y,
                                                            Py_ssize_t ny) {
  char* const to = static_cast<char*>(PyUnicode_DATA(x)) + nx;
  const char* const from = static_cast<const char*>(PyUnicode_DATA(y));
  if (ny <= 16) {
    for (Py_ssize_t i = 0; i < ny; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, static_cast<std::size_t>(ny));
  }
  to[ny] = '\0';
  reinterpret_cast<PyASCIIObject*>(x)->length = nx + ny;
}

// `a + b` of two exact strs, both handles the loop's stack holds (taken on
// success). `holders` is how many of the loop's words hold `a`'s handle and
// take the result in its place (the operand, and the slot and module entry
// the stores behind write): when they are all of its handles and the table
// holds the only reference to its object (`growth` may hold one more),
// nothing else can see that object, so `b` is appended to it where it lies
// (the str resized, its table entry pointing at it) as Python's own
// concatenation does for a str only its local holds. An ASCII str of
// kStrGrowthFloor characters or more is resized with a quarter more room
// than it needs and kept in `growth`, so that the appends behind write
// into that room. Otherwise a new str. The result's word, or kNoValue with
// nothing done (other operands, a handle `a` that `b` shares, or no memory:
// the general road then raises what it raises).
__attribute__((noinline)) inline std::uint64_t str_add(Value a, Value b, std::uint32_t holders,
                                                       StructRegistry* registry, StrGrowth& growth) {
  PyObject* x;
  PyObject* y;
  if (!peek_two_objects(a, b, &x, &y) || !PyUnicode_CheckExact(x) || !PyUnicode_CheckExact(y)) {
    return value::kNoValue;
  }
  const Py_ssize_t nx = PyUnicode_GET_LENGTH(x);
  const Py_ssize_t ny = PyUnicode_GET_LENGTH(y);
  if (ny > PY_SSIZE_T_MAX / 2 - nx) return value::kNoValue;
  // An empty side: the other operand itself, as Python's concatenation
  // gives it, its handle with it.
  if (ny == 0) {
    release_holding_gil(b, registry);
    return a.bits;
  }
  if (nx == 0) {
    release_holding_gil(a, registry);
    return b.bits;
  }
#ifndef Py_GIL_DISABLED
  if (a.index() != b.index() && str_appends_in_kind(x, y)) {
    const bool grown = growth.object == x;
    PyObject** const sole = Py_REFCNT(x) == (grown ? 2 : 1)
                                ? made_object_table()->sole_object_attached(a.index(), holders)
                                : nullptr;
    if (sole) {
      const Py_ssize_t n = nx + ny;
      if (grown && n <= growth.capacity && str_grows_in_place(x)) {
        str_write_behind(x, nx, y, ny);
        release_holding_gil(b, registry);
        return a.bits;
      }
      // The record lets go first: the resize below wants the table's
      // reference alone.
      if (grown) release_str_growth(growth);
      if (n >= kStrGrowthFloor && PyUnicode_IS_ASCII(y) && str_grows_in_place(x)) {
        const Py_ssize_t capacity = n + n / 4;
        // PyUnicode_Resize keeps the object as it was when it fails.
        if (PyUnicode_Resize(sole, capacity) < 0) {
          PyErr_Clear();
          return value::kNoValue;
        }
        str_write_behind(*sole, nx, y, ny);
        release_str_growth(growth);
        Py_INCREF(*sole);
        growth.object = *sole;
        growth.capacity = capacity;
        release_holding_gil(b, registry);
        return a.bits;
      }
      if (PyUnicode_Resize(sole, n) < 0) {
        PyErr_Clear();
        return value::kNoValue;
      }
      const int kind = PyUnicode_KIND(*sole);
      std::memcpy(static_cast<char*>(PyUnicode_DATA(*sole)) + nx * kind, PyUnicode_DATA(y),
                  static_cast<std::size_t>(ny) * kind);
      release_holding_gil(b, registry);
      return a.bits;
    }
  }
#endif
  PyObject* sum = PyUnicode_Concat(x, y);
  if (!sum) {
    PyErr_Clear();
    return value::kNoValue;
  }
  std::optional<Value> v = value_from_py_replacing(sum, a, registry);
  if (!v) {
    PyErr_Clear();
    return value::kNoValue;
  }
  release_holding_gil(b, registry);
  return v->bits;
}

// str_add for the Add the hot loop runs at `next` - 1 in the top frame,
// its operands the two words below `sp`, the sum put in the left one's
// place. The words that take the sum in the left operand's place are the
// operand itself and, when the StoreLocal behind (or behind a DupTop, the
// value of an `if` branch) writes the slot it came from (`s = s + piece`),
// that slot, and at the module level the name's entry that the
// LocalStoreScope behind that writes (as its handler finds it); and only
// with the poll `budget` left for those stores to run before any poll: an
// interrupt between the sum and its store must find the slot as it was.
// The plain Add only. False with nothing done where str_add does nothing.
__attribute__((noinline)) inline bool str_add_hot(VM& vm, const Host& host, const Instruction* next, Value* sp,
                                                  std::uint32_t budget) {
  using brisel::vm::VMOpCode;
  const Value a = sp[-2];
  const Value b = sp[-1];
  const Frame& fp = vm.frames.top();
  // The typed forms (AddInt, AddFloat), whose hot handlers and fused forms
  // the plain one shares, refuse strs: the code's own instruction tells.
  const CodeObject& code = *fp.code;
  const std::size_t at = static_cast<std::size_t>(next - code.hot_bytecode.data());
  if (code.bytecode[at - 1].opcode != VMOpCode::Add) return false;
  const Value* const locals = fp.locals.data();
  const std::size_t n = code.bytecode.size();
  const bool dup = at + 1 < n && code.bytecode[at].opcode == VMOpCode::DupTop;
  const Instruction store = dup ? code.bytecode[at + 1] : at < n ? code.bytecode[at] : Instruction{VMOpCode::Nop, 0};
  std::uint32_t holders = 1;
  if (store.opcode == VMOpCode::StoreLocal && locals[store.arg] == a && budget > (dup ? 2u : 1u)) {
    holders = 2;
    const Instruction scope_store = next[1];
    if (!dup && scope_store.opcode == static_cast<VMOpCode>(FusedOp::LocalStoreScope) &&
        scope_store.arg == store.arg && budget > 3 && !fp.closure && vm.deferred_host == host.object) {
      const std::uint32_t name = next[2].arg;
      const std::uint64_t hint = code.scope_hints[2 * std::size_t{name} + 1].load(std::memory_order_relaxed);
      if ((hint >> kScopeHintShift) == vm.globals_stamp && code.name_slots[name] == scope_store.arg &&
          (vm.vm_globals.begin() + static_cast<std::ptrdiff_t>(hint & kScopeHintPosition))->second == a) {
        holders = 3;
      }
    }
  }
  const std::uint64_t sum = str_add(a, b, holders, vm.struct_registry.get(), vm.str_growth);
  if (sum == value::kNoValue) return false;
  sp[-2] = Value::from_bits(sum);
  return true;
}

// `l.append(s[k])` of words the loop holds (borrowed): the exact str item
// of the exact list or tuple `s` at the Int key `k` (a negative key counts
// from the end) appended to the exact list `l`, the same object as the
// item's read and the append would give it, with no handle made for it. No
// Python code runs. False, with nothing done, for other operands or without
// memory: the instructions then run and report what they report.
inline bool append_str_item(Value l, Value s, Value k) {
  if (!l.is_pyobj() || !s.is_pyobj() || !k.is_int()) return false;
  ObjectTable* const table = made_object_table();
  if (__builtin_expect(table == nullptr, 0)) return false;
  PyObject* const list = loop_peek(table, l.index());
  PyObject* const seq = loop_peek(table, s.index());
  if (!list || !seq || Py_TYPE(list) != &PyList_Type) return false;
  PyObject* const* items;
  if (Py_TYPE(seq) == &PyList_Type) {
    items = reinterpret_cast<PyListObject*>(seq)->ob_item;
  } else if (Py_TYPE(seq) == &PyTuple_Type) {
    items = reinterpret_cast<PyTupleObject*>(seq)->ob_item;
  } else {
    return false;
  }
  std::int64_t i = k.as_int();
  if (!list_position(i, reinterpret_cast<PyVarObject*>(seq)->ob_size)) return false;
  PyObject* const item = items[i];
  if (!PyUnicode_CheckExact(item)) return false;
  // The list may be `s` itself: the append takes its own reference first.
  if (PyList_Append(list, item) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Whether two exact strs are equal: the same object, or the same length,
// kind and characters (a str's kind is the narrowest that holds it, so
// equal strs have one kind). -1: not two exact strs.
__attribute__((always_inline)) inline int str_objects_equal(PyObject* x, PyObject* y) {
  if (!PyUnicode_CheckExact(x) || !PyUnicode_CheckExact(y)) return -1;
  if (x == y) return 1;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(x);
  if (n != PyUnicode_GET_LENGTH(y) || PyUnicode_KIND(x) != PyUnicode_KIND(y)) return 0;
  return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), static_cast<std::size_t>(n) * PyUnicode_KIND(x)) == 0;
}

// `a == b` of the two words below `sp`: for two exact strs 1 or 0, the
// operands released (the stack's words stay, for the caller to drop);
// -1 with nothing done for anything else.
__attribute__((noinline)) inline int str_equal_taking(const Value* sp, StructRegistry* registry) {
  const Value a = sp[-2];
  const Value b = sp[-1];
  PyObject* x;
  PyObject* y;
  if (!peek_two_objects(a, b, &x, &y)) return -1;
  const int eq = str_objects_equal(x, y);
  if (eq >= 0) {
    // Both handles given up under one lock of the table; their objects,
    // where these were the last handles, dropped after, in order.
    PyObject* freed_a;
    PyObject* freed_b;
    if (__builtin_expect(made_object_table()->try_release_two(a.index(), b.index(), &freed_a, &freed_b), 1)) {
      if (freed_a) bind::release_object_holding_lock(freed_a);
      if (freed_b) bind::release_object_holding_lock(freed_b);
    } else {
      release_holding_gil(a, registry);
      release_holding_gil(b, registry);
    }
  }
  return eq;
}

// `a == b` of a word the loop's stack holds (`a`) and one read where it
// lies (`b`, borrowed): for two exact strs 1 or 0, `a` released; -1 with
// nothing done for anything else.
__attribute__((noinline)) inline int str_equal_left_taking(Value a, Value b, StructRegistry* registry) {
  PyObject* x;
  PyObject* y;
  if (!peek_two_objects(a, b, &x, &y)) return -1;
  const int eq = str_objects_equal(x, y);
  if (eq >= 0) release_holding_gil(a, registry);
  return eq;
}

// Whether the element `el` of a tuple equals the item, an exact str `s`
// (null for an Int item `n`): 1 or 0 where the element's type decides
// without Python code (a str, an int, a float, a bool, None), -1 otherwise.
inline int tuple_element_equal(PyObject* el, PyObject* s, std::int64_t n) {
  if (PyUnicode_CheckExact(el)) return s ? str_objects_equal(el, s) : 0;
  if (PyLong_CheckExact(el) || PyBool_Check(el)) {
    if (s) return 0;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(el, &overflow);
    return overflow == 0 && v == n;
  }
  if (PyFloat_CheckExact(el)) return s ? 0 : PyFloat_AS_DOUBLE(el) == static_cast<double>(n);
  if (el == Py_None) return 0;
  return -1;
}

// The most items a tuple may have for item_in_container to look through it.
inline constexpr Py_ssize_t kSmallTupleItems = 16;

// `item in container` of words the loop holds (borrowed): an exact str in
// an exact str (a substring), an exact str or an Int among the keys of an
// exact dict or set (dict_holds_key, set_holds_key), or an exact str or an
// Int among the items of an exact tuple of at most kSmallTupleItems whose
// items all decide alone
// (tuple_element_equal). 1 or 0; -1 for anything else.
inline int item_in_container(Value item, Value container) {
  if (!container.is_pyobj() || !(item.is_pyobj() || item.is_int())) return -1;
  ObjectTable* const table = made_object_table();
  if (!table) return -1;
  PyObject* c = loop_peek(table, container.index());
  PyObject* s = item.is_pyobj() ? loop_peek(table, item.index()) : nullptr;
  if (!c || (item.is_pyobj() && (!s || !PyUnicode_CheckExact(s)))) return -1;
  if (PyUnicode_CheckExact(c)) {
    if (!s) return -1;
    const int found = PyUnicode_Contains(c, s);
    if (found < 0) PyErr_Clear();
    return found;
  }
  // A key of an exact dict or set, looked up in its table (an Int by its
  // value).
  if (PyDict_CheckExact(c)) return dict_holds_key(c, s, item.is_int() ? item.as_int() : 0);
  if (PyAnySet_CheckExact(c)) return set_holds_key(c, s, item.is_int() ? item.as_int() : 0);
  if (!PyTuple_CheckExact(c) || PyTuple_GET_SIZE(c) > kSmallTupleItems) return -1;
  const std::int64_t n = item.is_int() ? item.as_int() : 0;
  // In Python's order, which stops at the first equal item: the items
  // before it compared without side effects.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c); ++i) {
    const int eq = tuple_element_equal(PyTuple_GET_ITEM(c, i), s, n);
    if (eq != 0) return eq;
  }
  return 0;
}

// item_in_container of the two words below `sp` (the item, then the
// container): 1 or 0 with both released (the stack's words stay, for the
// caller to drop), -1 with nothing done.
__attribute__((noinline)) inline int item_in_container_taking(const Value* sp, StructRegistry* registry) {
  const int found = item_in_container(sp[-2], sp[-1]);
  if (found >= 0) {
    release_holding_gil(sp[-2], registry);
    release_holding_gil(sp[-1], registry);
  }
  return found;
}

}  // namespace brisel::kiln::vm
