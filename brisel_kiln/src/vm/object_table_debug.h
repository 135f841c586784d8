// Module functions for leak hunting: the occupied slots of the object table,
// the live counts of the other reference-counted heap kinds, the trace
// ledger's target object, and the running VM's function-table entries.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::vm {

// Adds _debug_slots_for_ptr, _debug_set_table_trace_ptr, _debug_live_counts,
// _debug_live_slot_types and _debug_function_counts in this order. 0, or -1 with the error set.
int register_object_table_debug(PyObject* module);

}  // namespace brisel::kiln::vm
