#include "brisel_kiln/src/vm/ops/iteration.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <thread>
#include <utility>

#include "brisel_core/src/arith/arith.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/ops/seq_steps.h"
#include "brisel_kiln/src/vm/ops/tuple_items.h"
#include "brisel_kiln/src/vm/py_interop/runtime_helpers.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"

namespace brisel::kiln::vm {
namespace iteration_detail {

const bind::ClassSpec seq_iter_spec = {
    .name = "SeqIter",
    .module = "brisel._kiln",
    .doc = "Iterator over list/tuple values without Python-level `next()` calls.",
    .layout = bind::layout_of<SeqIter>(),
};

bind::TypeCell seq_iter_cell;

// A new reference to the object behind a PyObj word, or null.
PyObject* object_of(Value v) {
  if (!v.is_pyobj()) return value_to_py(v);
  if (PyObject* borrowed = object_table().peek(v.index())) return Py_NewRef(borrowed);
  auto obj = object_table().get(v.index());
  return obj ? *obj : nullptr;
}

// Whether `obj` is a SeqIter. The iterators GetIter makes are of the class
// itself, which a made class answers from its cell without a call.
bool is_seq_iter(PyObject* obj) {
  PyTypeObject* made = seq_iter_cell.type_object.load(std::memory_order_acquire);
  if (made && Py_TYPE(obj) == made) return true;
  PyTypeObject* type = type_object_SeqIter();
  return type && PyObject_TypeCheck(obj, type);
}

// The type name for the not-an-iterator message ("?" when unreadable).
std::string type_name_of(PyObject* obj) {
  PyObject* n = PyType_GetName(Py_TYPE(obj));
  const char* s = n ? PyUnicode_AsUTF8(n) : nullptr;
  std::string out = s ? s : "?";
  if (!s) PyErr_Clear();
  Py_XDECREF(n);
  return out;
}

}  // namespace iteration_detail

PyTypeObject* type_object_SeqIter() {
  return bind::get_type_object(iteration_detail::seq_iter_cell, iteration_detail::seq_iter_spec);
}

HostResult<Value> get_iter(Value v, const Host& host, StructRegistry* registry) {
  PyObject* obj = value_to_py_taking(v, registry);
  if (!obj) return unexpected(vm_error_from_pending_pyerr());
  PyObject* it = nullptr;
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    PyTypeObject* type = type_object_SeqIter();
    it = type ? bind::new_instance(type, iteration_detail::seq_iter_spec, SeqIter(obj)) : nullptr;
    Py_DECREF(obj);
    if (!it) return unexpected(vm_error_from_pending_pyerr());
  } else {
    auto r = host.get_iter(obj);
    Py_DECREF(obj);
    if (!r) return unexpected(std::move(r.error()));
    it = *r;
  }
  // A list's or tuple's iterator is the module's own, and an iterator of a
  // static type (a builtin's) is none of the objects that convert to words
  // of their own: a handle without the tests.
  PyTypeObject* const made = Py_TYPE(it);
  auto out = made == type_object_SeqIter() || (!(made->tp_flags & Py_TPFLAGS_HEAPTYPE) && made->tp_iternext)
                 ? handle_value_taking(it)
                 : value_from_py_taking(it);
  if (!out) return unexpected(vm_error_from_pending_pyerr());
  return *out;
}

namespace iteration_detail {

// One step of a SeqIter (borrowed).
HostResult<std::optional<Value>> seq_step(PyObject* obj) {
  SeqStep step;
  {
    auto it = bind::borrow_mut<SeqIter>(obj);
    if (!it) return unexpected(vm_error_from_pending_pyerr());
    step = seq_iter_next(*it);
  }
  if (step.kind == SeqStep::Kind::Error) return unexpected(vm_error_from_pending_pyerr());
  if (step.kind == SeqStep::Kind::End) return std::optional<Value>();
  return std::optional<Value>(step.value);
}

}  // namespace iteration_detail

HostResult<std::optional<Value>> for_iter_next(Value iterator) {
  // The iterators GetIter makes for lists and tuples are stepped through the
  // table's own reference: the loop's handle keeps the iterator alive, and a
  // step runs no Python code.
  PyObject* borrowed = nullptr;
  if (iterator.is_pyobj()) {
    borrowed = object_table().peek(iterator.index());
    PyTypeObject* made = iteration_detail::seq_iter_cell.type_object.load(std::memory_order_acquire);
    if (borrowed && made && Py_TYPE(borrowed) == made) return iteration_detail::seq_step(borrowed);
  }
  PyObject* obj = borrowed ? Py_NewRef(borrowed) : iteration_detail::object_of(iterator);
  if (!obj) return unexpected(vm_error_from_pending_pyerr());
  if (iteration_detail::is_seq_iter(obj)) {
    auto r = iteration_detail::seq_step(obj);
    Py_DECREF(obj);
    return r;
  }
  if (!PyIter_Check(obj)) {
    std::string name = iteration_detail::type_name_of(obj);
    Py_DECREF(obj);
    return unexpected(
        VMError::runtime_error("ForIter: object of type '" + name + "' is not a valid iterator (NULL tp_iternext)"));
  }
  PyObject* item = Py_TYPE(obj)->tp_iternext(obj);
  Py_DECREF(obj);
  if (!item) {
    if (!PyErr_Occurred()) return std::optional<Value>();
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
      PyErr_Clear();
      return std::optional<Value>();
    }
    return unexpected(runtime_error_from_pyerr());
  }
  auto v = value_from_py_taking(item);
  if (!v) return unexpected(vm_error_from_pending_pyerr());
  return std::optional<Value>(*v);
}

namespace iteration_detail {
HostResult<IterStore> for_iter_store_object(PyObject* borrowed, Value& slot, StructRegistry* registry);
HostResult<IterStore> for_iter_store_rest(PyObject* borrowed, Value& slot, StructRegistry* registry);
}  // namespace iteration_detail

HostResult<IterStore> for_iter_store(Value iterator, Value& slot, StructRegistry* registry) {
  if (!iterator.is_pyobj()) return IterStore::NotServed;
  // The hot loop runs attached to the interpreter and its stack holds the
  // iterator's handle: the object is read without the table's lock (a
  // handle is there only once the table is made).
  PyObject* borrowed = made_object_table()->peek_attached(iterator.index());
  PyTypeObject* made = iteration_detail::seq_iter_cell.type_object.load(std::memory_order_acquire);
  if (!borrowed || !made || Py_TYPE(borrowed) != made) return IterStore::NotServed;
  // The commonest turn that comes here: a number (None, a bool) over a slot
  // that held one, as a loop over a list of counts takes turn after turn.
  // Nothing to release and no other item kind to ask about, so that the
  // turn pays for none of the rest's tests and saved registers.
  if (!value_is_counted(slot)) {
    const bind::ObjectCore& core = bind::core_of(borrowed);
    if (core.live && core.borrow.is_free() && (!core.bound() || core.owner == std::this_thread::get_id())) {
      SeqIter& it = bind::state_of<SeqIter>(borrowed);
      Value word;
      // A small int asked for first: the container kinds' tests before
      // it are half of tuple_item_word's road.
      if (PyObject* item = seq_iter_peek(it);
          item && (small_int_item_word(item, &word) || tuple_item_word(item, &word) == 1)) {
        seq_iter_skip(it);
        slot = word;
        return IterStore::Stored;
      }
    }
  }
  return iteration_detail::for_iter_store_rest(borrowed, slot, registry);
}

namespace iteration_detail {

// for_iter_store's other turns over a list or tuple iterator (`borrowed`):
// function and struct items, a slot that held a counted word, anything
// converted.
__attribute__((noinline)) HostResult<IterStore> for_iter_store_rest(PyObject* borrowed, Value& slot,
                                                                    StructRegistry* registry) {
  // A function item (a loop over callbacks) or a number: its word at once, the
  // iterator read where it lies and stepped past, without a reference to
  // the item or the general conversion. Only an iterator its class would
  // lend now (alive, on its own thread, not borrowed).
  if (const bind::ObjectCore& core = bind::core_of(borrowed);
      core.live && core.borrow.is_free() && (!core.bound() || core.owner == std::this_thread::get_id())) {
    SeqIter& it = bind::state_of<SeqIter>(borrowed);
    Value word;
    // A number, None or a bool (a loop over a list of counts) is its word
    // likewise, and so is the face of a struct instance (a loop over a list
    // of structs).
    // The struct registry is the loop's own (the run's current one); the
    // thread's tables are asked for only by a caller without it.
    const auto face_word = [&](PyObject* item) {
      StructRegistry* structs = registry ? registry : current_tables().structs;
      return structs && face_struct_word(item, *structs, &word);
    };
    // A small int first, read off its tag word (a loop over a list of
    // counts is the commonest to get here), and a slot that held a number
    // needs no release. An object of a type made at run time (a face, a
    // function value) is none of the exact builtin types tuple_item_word
    // takes, so a face is tried before those tests, and before a function
    // value: a list of structs is the commoner loop.
    if (PyObject* item = seq_iter_peek(it);
        item && (small_int_item_word(item, &word) ||
                 ((Py_TYPE(item)->tp_flags & Py_TPFLAGS_HEAPTYPE) && face_word(item)) ||
                 tuple_item_word(item, &word) == 1 || vmfunction_word(item, &word))) {
      seq_iter_skip(it);
      const Value old = slot;
      slot = word;
      // The item before (a loop over structs) gives up its count inline;
      // a number needs no release.
      if (old.is_struct() && registry) struct_release_inline(*registry, old.index());
      else if (value_is_counted(old)) release_holding_gil(old, registry);
      return IterStore::Stored;
    }
  }
  return for_iter_store_object(borrowed, slot, registry);
}

// for_iter_store's item that is no word at once: stepped under the
// iterator's borrow and converted. Out of line, so that the words' road
// keeps a small frame.
__attribute__((noinline)) HostResult<IterStore> for_iter_store_object(PyObject* borrowed, Value& slot,
                                                                      StructRegistry* registry) {
  SeqObjectStep step;
  {
    auto it = bind::borrow_mut<SeqIter>(borrowed);
    if (!it) return unexpected(vm_error_from_pending_pyerr());
    step = seq_iter_next_object(*it);
  }
  if (step.kind == SeqStep::Kind::Error) return unexpected(vm_error_from_pending_pyerr());
  if (step.kind == SeqStep::Kind::End) return IterStore::End;
  // A failed conversion leaves the slot as it was, as the StoreLocal that
  // never ran would.
  std::optional<Value> v = value_from_py_replacing(step.item, slot, registry);
  if (!v) return unexpected(vm_error_from_pending_pyerr());
  slot = *v;
  return IterStore::Stored;
}

}  // namespace iteration_detail

HostResult<bool> range_continues(Value counter, Value stop, bool descending) {
  PyObject* c = value_to_py(counter);
  PyObject* s = c ? value_to_py(stop) : nullptr;
  PyObject* ci = c ? PyNumber_Index(c) : nullptr;
  PyObject* si = ci && s ? PyNumber_Index(s) : nullptr;
  int r = -1;
  if (ci && si) r = PyObject_RichCompareBool(ci, si, descending ? Py_GT : Py_LT);
  Py_XDECREF(c);
  Py_XDECREF(s);
  Py_XDECREF(ci);
  Py_XDECREF(si);
  if (r < 0) return unexpected(vm_error_from_pending_pyerr());
  return r == 1;
}

Value range_step_general(Value counter, std::int64_t step, StructRegistry* registry) {
  if (counter.is_bool()) counter = Value::int47(counter.bits == Value::boolean(true).bits ? 1 : 0);
  if (!counter.is_int() && !counter.is_bigint()) {
    release_owned_value(counter, registry);
    return Value::int47(step);
  }
  arith::ArithOutcome sum = arith::arith_add(counter, Value::int47(step));
  release_owned_value(counter, registry);
  return sum.ok() ? sum.value : Value::int47(step);
}

}  // namespace brisel::kiln::vm
