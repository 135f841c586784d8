// Deep evaluation on native stack segments of the executor's own.
//
// The tree-walker evaluates by recursion on the native stack: every nested
// node, and every call of an executor function, is a few more native
// frames. So that a program recurses as deep as it does on the VM (whose
// frames live on the heap), a node met where the running stack has less
// than a reserve left is evaluated on a fresh segment (a stack mapped for
// it), and the evaluation switches back when that node is done. Each
// segment starts the interpreter's count of nested C calls afresh, as a
// new thread's stack would; the interpreter's own checks keep their
// meaning on it.
//
// Depth is bounded like the VM's: past kMaxCallDepth nested calls of
// executor functions, or once the segments of a thread would hold more
// than kMaxSegmentBytes of stack in use, evaluation fails with
// RecursionError "maximum recursion depth exceeded", which the program
// may catch.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace brisel::kiln::core::registry {

struct Registry;

inline constexpr std::size_t kMaxCallDepth = 1000000;

// Whether the next node must go to a fresh segment: the running stack has
// less than the switch reserve left, or the interpreter's count of nested
// C calls is half spent.
bool needs_fresh_segment();

// exec_stmt(r, node) run on a fresh segment of this thread; RecursionError
// when the segments' budget is spent or no segment can be mapped.
PyObject* exec_on_fresh_segment(const Registry& r, PyObject* node);

// fn(arg) run on a fresh segment of this thread: false with RecursionError
// when the segments' budget is spent or no segment can be mapped.
bool run_on_fresh_segment(void (*fn)(void*), void* arg);

// One call of an executor function deeper: false with RecursionError past
// kMaxCallDepth; a true result is paired with leave_call().
bool enter_call();
void leave_call();

// The error of a recursion past the executor's bounds.
void set_recursion_error();

}  // namespace brisel::kiln::core::registry
