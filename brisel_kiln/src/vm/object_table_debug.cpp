/*
 * Gives Python code read-only counts of live runtime objects, plus one switch that aims the table
 * trace at an address. The two functions that take an address bind it through a shared helper,
 * while the others take no arguments. Figures come from the process's object table, from global
 * live counters and, for functions, from the tables current at the time of the call. Static method
 * definitions tie each function to its Python name, and registration at the end adds them to a
 * module.
 */
#include "brisel_kiln/src/vm/object_table_debug.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "brisel_core/src/value/boxes.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/run_context.h"

namespace brisel::kiln::vm {
namespace object_table_debug_detail {

// The same parameter lists appear again in the docstrings below, from which Python builds its text
// signature, so a changed parameter needs both edited.
const bind::Signature slots_for_ptr_sig("_debug_slots_for_ptr", "(ptr)");
const bind::Signature set_trace_ptr_sig("_debug_set_table_trace_ptr", "(ptr)");

// Both callers turn an empty result into a null return, so a failure in here has to leave a Python
// exception set.
std::optional<std::uint64_t> pointer_argument(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(sig, args, nargs, kwnames, a)) return std::nullopt;
  return bind::to_u64(a[0], "ptr");
}

// Narrowing the handle sum means that a total of 4294967297 comes back as 1.
PyObject* slots_for_ptr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto ptr = pointer_argument(slots_for_ptr_sig, args, nargs, kwnames);
  if (!ptr) return nullptr;
  ObjectTable::Counts c;
  // Free slots hold null, so 0 matches nothing.
  if (*ptr != 0) c = object_table().counts_for(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(*ptr)));
  // The handle sum is reported in 32 bits, wrapping.
  return Py_BuildValue("(nk)", static_cast<Py_ssize_t>(c.slots),
                       static_cast<unsigned long>(static_cast<std::uint32_t>(c.handles)));
}

PyObject* set_table_trace_ptr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto ptr = pointer_argument(set_trace_ptr_sig, args, nargs, kwnames);
  if (!ptr) return nullptr;
  // The ledger reads BRISEL_TABLE_TRACE_PTR on its first check; have it read
  // now, so that the environment does not override this call later.
  table_trace_armed();
  arm_table_trace(*ptr);
  Py_RETURN_NONE;
}

// The slot and handle figures come from one call and the other three from separate calls, so the
// tuple is not a single snapshot if other threads allocate meanwhile. The handle sum keeps 64 bits
// here.
PyObject* live_counts(PyObject*, PyObject*) {
  const ObjectTable::Counts c = object_table().live_counts();
  return Py_BuildValue("(nKLLK)", static_cast<Py_ssize_t>(c.slots), static_cast<unsigned long long>(c.handles),
                       static_cast<long long>(brisel::value::live_bigint_count()),
                       static_cast<long long>(brisel::value::live_complex_count()),
                       static_cast<unsigned long long>(live_struct_instance_count()));
}

PyObject* function_counts(PyObject*, PyObject*) {
  std::size_t used = 0, length = 0;
  // Without a current function table both numbers stay 0, but the closure scope count is still
  // reported.
  if (const FunctionTable* t = current_tables().functions) {
    length = t->entries.size();
    // An entry without code adds to the length only: five entries, two of them without code, give
    // 3 and 5.
    for (const FunctionEntry& e : t->entries) used += e.code ? 1 : 0;
  }
  return Py_BuildValue("(nnL)", static_cast<Py_ssize_t>(used), static_cast<Py_ssize_t>(length),
                       static_cast<long long>(live_closure_scope_count()));
}

PyObject* live_slot_types(PyObject*, PyObject*) {
  // The table hands out new references under its mutex; type names are read
  // after it is released, and every reference is dropped on every path.
  std::vector<ObjectTable::Slot> slots = object_table().live_slots();
  PyObject* out = PyList_New(0);
  // The loop runs to the end even after a failure has cleared the list, because each remaining
  // slot still holds a reference to drop.
  for (const ObjectTable::Slot& s : slots) {
    if (out) {
      PyObject* name = PyType_GetName(Py_TYPE(s.object));
      // The N format hands the name's reference to the tuple, so the name is not released
      // separately.
      PyObject* item = name ? Py_BuildValue("(kkN)", static_cast<unsigned long>(s.index),
                                            static_cast<unsigned long>(s.count), name)
                            : nullptr;
      // Appending takes a reference of its own, so the item is released below whether or not this
      // succeeds.
      if (!item || PyList_Append(out, item) < 0) Py_CLEAR(out);
      Py_XDECREF(item);
    }
    Py_DECREF(s.object);
  }
  return out;
}

// This must outlive the module, since a CPython function object keeps a pointer to its definition.
// The flags must match the four-parameter form hidden by the cast.
PyMethodDef slots_for_ptr_def = {
    "_debug_slots_for_ptr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(slots_for_ptr)),
    METH_FASTCALL | METH_KEYWORDS,
    "_debug_slots_for_ptr(ptr)\n--\n\nObject-table slots holding the object at address ptr, and their handle "
    "count sum."};
PyMethodDef set_table_trace_ptr_def = {
    "_debug_set_table_trace_ptr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_table_trace_ptr)),
    METH_FASTCALL | METH_KEYWORDS,
    "_debug_set_table_trace_ptr(ptr)\n--\n\nTrace the object-table events of the object at address ptr; 0 stops."};
PyMethodDef live_counts_def = {
    "_debug_live_counts", live_counts, METH_NOARGS,
    "_debug_live_counts()\n--\n\n(occupied object-table slots, their handle counts, live big integers, live "
    "complex numbers, live struct instances)."};
PyMethodDef live_slot_types_def = {
    "_debug_live_slot_types", live_slot_types, METH_NOARGS,
    "_debug_live_slot_types()\n--\n\n(slot index, handle count, type name) of each occupied object-table slot."};
PyMethodDef function_counts_def = {
    "_debug_function_counts", function_counts, METH_NOARGS,
    "_debug_function_counts()\n--\n\n(entries in use and length of the running VM's function table, 0 and 0 "
    "outside a run; live closure scopes of the process)."};

}  // namespace object_table_debug_detail

int register_object_table_debug(PyObject* module) {
  using namespace object_table_debug_detail;
  for (PyMethodDef* def : {&slots_for_ptr_def, &set_table_trace_ptr_def, &live_counts_def, &live_slot_types_def,
                          &function_counts_def}) {
    // The first failure ends the registration, and functions added before it are not taken back.
    if (bind::add_function(module, def) < 0) return -1;
  }
  return 0;
}

}  // namespace brisel::kiln::vm
