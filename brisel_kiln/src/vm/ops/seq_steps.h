// The step of a list or tuple loop that the interpreter's loop runs inline:
// ForIter and the StoreLocal behind it for a str or container item over a
// handle (iteration.h has the general steps). Inline, so that the loop's
// commonest step needs no call of its own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <thread>

#include "brisel_kiln/src/bind/class.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/bind/object.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/pair_cache.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/py_interop/runtime_helpers.h"
#include "brisel_kiln/src/vm/ops/iteration.h"
#include "brisel_kiln/src/vm/ops/tuple_items.h"

namespace brisel::kiln::vm {
namespace iteration_detail {
// The class of the iterators GetIter makes for lists and tuples.
extern bind::TypeCell seq_iter_cell;
}  // namespace iteration_detail

__attribute__((always_inline)) inline PyObject* seq_iter_peek(const SeqIter& it) {
  if (!it.seq_ || it.next_ >= it.len_) return nullptr;
  const auto i = static_cast<Py_ssize_t>(it.next_);
  if (it.is_tuple_) return i < PyTuple_GET_SIZE(it.seq_) ? PyTuple_GET_ITEM(it.seq_, i) : nullptr;
  return i < PyList_GET_SIZE(it.seq_) ? PyList_GET_ITEM(it.seq_, i) : nullptr;
}

// The item the list or tuple iterator `obj` (any object) gives the loop's
// slot, stepped past (a new reference), or null with nothing done for
// anything but a str or container item of an iterator its class would lend
// now (alive, on its own thread, not borrowed). `made` is the iterators'
// class.
__attribute__((always_inline)) inline PyObject* seq_iter_pick(PyObject* obj, PyTypeObject* made) {
  if (Py_TYPE(obj) != made) return nullptr;
  const bind::ObjectCore& core = bind::core_of(obj);
  if (!core.live || !core.borrow.is_free() || (core.bound() && core.owner != std::this_thread::get_id()))
    return nullptr;
  SeqIter& it = bind::state_of<SeqIter>(obj);
  PyObject* item = seq_iter_peek(it);
  if (!item) return nullptr;
  // A str first: the commonest item of a loop that gets here.
  if (Value word; Py_TYPE(item) != &PyUnicode_Type && tuple_item_word(item, &word) != 0) return nullptr;
  seq_iter_skip(it);
  return Py_NewRef(item);
}

// for_iter_store_quick's commonest turn, a function's loop whose slot alone
// holds its handle: the table entry of that handle takes the item without
// the table's lock (ObjectTable::sole_object_attached), and the object it
// named is dropped. The item (borrowed, the slot holds it), or null with
// nothing done where for_iter_store_quick must decide.
__attribute__((always_inline)) inline PyObject* for_iter_store_sole(Value iterator, Value slot) {
#ifdef Py_GIL_DISABLED
  (void)iterator;
  (void)slot;
  return nullptr;
#else
  // A handle is there only once the table is made.
  if (!iterator.is_pyobj() || !slot.is_pyobj()) return nullptr;
  ObjectTable* table = made_object_table();
  PyObject** held = table->sole_object_attached(slot.index(), 1);
  if (!held) return nullptr;
  PyObject* obj = table->peek_attached(iterator.index());
  PyObject* item =
      obj ? seq_iter_pick(obj, iteration_detail::seq_iter_cell.type_object.load(std::memory_order_acquire)) : nullptr;
  if (!item) return nullptr;
  PyObject* old = *held;
  *held = item;
  release_freed_object(old);
  return item;
#endif
}

// for_iter_store's common case alone (a str or container item over a
// handle), without a result record: NotServed, with nothing done, where
// for_iter_store must decide. With `shared` (another word, such as the
// module name the slot's value is stored to next) holding the slot's
// handle and nothing else holding it, that handle may name the item
// instead: StoredShared, both words holding the item, and `*shared_freed`
// the object it named, for the caller to drop once the other word's store
// is complete.
__attribute__((always_inline)) inline IterStore for_iter_store_quick(Value iterator, Value& slot, const Value* shared,
                                                                     PyObject** shared_freed) {
  // A handle is there only once the table is made; and before the class
  // is made no object is of it (`made` is null), so neither needs a test.
  PyTypeObject* made = iteration_detail::seq_iter_cell.type_object.load(std::memory_order_acquire);
  ObjectTable* table = made_object_table();
  if (!iterator.is_pyobj() || !slot.is_pyobj()) return IterStore::NotServed;
  // A str or container item over the handle the slot holds: the iterator
  // read, stepped and the item given the slot under one lock of the
  // table. Only an iterator its class would lend now (alive, on its own
  // thread, not borrowed), and only when the store is sure to be made.
  const auto pick = [made](PyObject* obj) __attribute__((always_inline)) -> PyObject* {
    return seq_iter_pick(obj, made);
  };
  const std::uint32_t holders = shared && shared->bits == slot.bits ? 2 : 1;
#ifndef Py_GIL_DISABLED
  // The commonest turn: the slot's handle is the loop's alone (and the
  // module name's), so its table entry takes the item without the lock.
  if (PyObject** held = table->sole_object_attached(slot.index(), holders)) {
    PyObject* obj = table->peek_attached(iterator.index());
    PyObject* item = obj ? pick(obj) : nullptr;
    if (!item) return IterStore::NotServed;
    PyObject* old = *held;
    *held = item;
    if (holders == 2) {
      *shared_freed = old;
      return IterStore::StoredShared;
    }
    release_freed_object(old);
    return IterStore::Stored;
  }
#endif
  std::uint32_t index;
  PyObject* freed;
  if (table->try_peek_release_insert(iterator.index(), slot.index(), holders, pick, &index, &freed) != 1)
    return IterStore::NotServed;
  if (holders == 2 && index == slot.index()) {
    *shared_freed = freed;
    return IterStore::StoredShared;
  }
  slot = Value::pyobj(index);
  if (freed) release_freed_object(freed);
  return IterStore::Stored;
}

}  // namespace brisel::kiln::vm
