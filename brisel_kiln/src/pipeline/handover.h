// What a pipeline run nested inside another VM's run on the same thread (a
// pipeline executed by Python code that a running program called) leaves
// to that outer VM, so that the values it hands back mean the same there.
//
// Enums: each enum of the run's VM is registered in the thread's current
// enum registry, its variant symbols interned in the current symbol table;
// Symbol values of the run's globals and closures that changed id are
// rewritten.
//
// Functions: the run's function-table entries are appended to the outer
// table, so that entry i becomes entry n + i (n the outer table's length
// before); the function values in the run's globals, in its closures and
// in the VMFunction, struct, list, tuple and dict objects reachable from
// its globals are moved n entries on, and the outer table becomes the
// thread's current one again. The run's own table keeps its entries.
#pragma once

#include "brisel_kiln/src/pipeline/executor.h"

namespace brisel::kiln::pipeline {

// The function table of the run enclosing a run about to start on this
// thread, or null when none is in progress.
vm::FunctionTable* enclosing_function_table();

// Both run after the run, whether it succeeded or failed, with the
// interpreter lock held.
void hand_over_enums(PipelineExecutor& ex);
void hand_over_functions(PipelineExecutor& ex, vm::FunctionTable* outer);

}  // namespace brisel::kiln::pipeline
