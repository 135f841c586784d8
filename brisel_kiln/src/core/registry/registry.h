// The tree-walking executor: the Registry record and the operations every
// handler uses. A Registry runs Python IR objects (Op, Call, Ref, Broadcast
// and plain values) directly against one context; each handler evaluates
// its operands by calling exec_stmt again, so evaluation is one recursion.
//
//   registry.h          the record, its construction, exec_stmt, resolve_ident_impl
//   opcode_table.h      opcode numbers read by name, CONTROL_FLOW_OPS, internals
//   operator_table.h    the `operator` functions, symbol lookups
//   dispatch_table.h    the one handler table (by opcode) and its number map
//   operands.h          operand unwrapping (eval_args, Operands)
//   handlers.h          the built-in handlers the table names: arithmetic.cpp,
//                       logical.cpp, access.cpp, stack.cpp, introspection.cpp,
//                       control_flow.cpp, assignment.cpp, try_raise.cpp,
//                       literals.cpp, calls.cpp (CALL with super and init,
//                       CHECK_RETURN), definitions.cpp (traits, structs,
//                       enums, unions), nd.cpp (the ND operations and
//                       their scheduler), match.cpp (OP_MATCH and the
//                       matcher of the pattern classes)
//   broadcasts.h        Broadcast nodes and what a broadcast operator means
//   trait_composition.h the traits a struct lists, ordered and merged
//   bindings.h          the pattern walk of assignments and loop targets,
//                       how the let-rec binding reaches a Lambda
//   package_errors.h    the brisel.exc errors the handlers raise
//   spread_helpers.h    globals(), locals() and the spread helpers a new
//                       Registry installs in its context's globals
//   execution.cpp       exec_stmt: node kinds, the Op road, Call and Ref nodes,
//                       the failing position
//   identifiers.cpp     names: `_`, locals, globals, the name error
//   names.h             interned attribute names
//   signals.h           the control-flow signals: their classes, raising one
//   stack_segments.h    deep evaluation on native stack segments of the
//                       executor's own, and the bounds of its depth
//   py_registry.h       the Python class
//
// Conventions: functions return a new reference (or true), or null (false)
// with the Python error set; errors pass out unchanged. The record is used
// under the Python object's shared borrow, so its changing parts are
// borrow cells or mutable fields of their own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisel_kiln/src/bind/borrow.h"
#include "brisel_kiln/src/core/registry/dispatch_table.h"
#include "brisel_kiln/src/core/registry/opcode_table.h"
#include "brisel_kiln/src/core/registry/operator_table.h"
#include "brisel_kiln/src/core/registry/owned.h"

namespace brisel::kiln::core::registry {

class NativeCache;

struct Registry {
  // The Python object holding this record (not owned); set when the record
  // is placed in it.
  PyObject* self = nullptr;
  PyObject* ctx = nullptr;        // owned
  PyObject* internals = nullptr;  // owned dict
  // The context's locals Scope when the context is a ContextBase whose
  // `locals` is ContextBase's own getter (that Scope is never replaced),
  // decided when the record is made; null otherwise (owned).
  PyObject* fixed_locals = nullptr;
  // Whether the context's class also keeps ContextBase's own frame methods
  // (push_scope, pop_scope, push_scope_with_capture, pop_scope_with_sync):
  // the executor then runs them on fixed_locals without the method calls.
  bool native_frames = false;
  // Whether the context's class also keeps ContextBase's own capture_scope:
  // a function made then snapshots fixed_locals without the method call.
  bool native_capture = false;
  // Whether the context's class keeps ContextBase's own `globals` getter:
  // the executor then reads the field without the attribute lookup.
  bool native_globals = false;
  // The same for its `tco_enabled` getter.
  bool native_tco = false;
  std::vector<std::int32_t> control_flow_ops;  // sorted
  OperatorTable operators;
  // opcode -> internals.get(opcode) for opcodes that took the fallback road
  // (owned references).
  mutable bind::BorrowCell<std::unordered_map<std::int32_t, PyObject*>> op_cache;
  mutable bind::BorrowCell<std::vector<PyObject*>> value_stack;  // owned references
  RegistryOpCodes opcodes;
  DispatchMap dispatch;
  // The exception whose handler runs (owned), or null.
  mutable bind::BorrowCell<PyObject*> current_exception;
  // Start byte of the deepest failing node; -1 when none.
  mutable std::int64_t error_byte = -1;
  bool cache_enabled = true;
  // The function bodies compiled to native nodes (native_tree.h), made at
  // their first call.
  mutable bind::BorrowCell<std::unique_ptr<NativeCache>> native_cache;

  Registry() = default;
  Registry(Registry&& o) noexcept;
  Registry& operator=(Registry&&) = delete;
  ~Registry();

  bool is_control_flow_op(std::int32_t ident) const;

  int traverse(visitproc visit, void* arg) const;
  void clear();
};

// Builds the record for `context`: CONTROL_FLOW_OPS, the opcode numbers,
// the operator table, then `internals`. Empty with the Python error set.
std::optional<Registry> build_registry(PyObject* context);

// `ctx.locals` (a new reference, or null with the error set).
PyObject* locals_of(const Registry& r);

// The module named `name` (a str; a null name is a MemoryError):
// taken from sys.modules once imported, as PyImport_Import gives it, without
// the call of the import machinery, which costs thousands of instructions.
PyObject* import_loaded(PyObject* name);

// `ctx.globals` (a new reference, or null with the error set).
PyObject* read_globals(const Registry& r);

// `ctx.push_scope()` and `ctx.pop_scope()`: true, or false with the error
// set.
bool push_scope_of(const Registry& r);
bool pop_scope_of(const Registry& r);

// Evaluates one IR object; records the failing node's start byte.
PyObject* exec_stmt(const Registry& r, PyObject* node);

// Looks `name` up: `_`, then the locals, then the globals. A missing name
// raises the package's name error when `check` is set; otherwise the
// result is null with no error set.
PyObject* resolve_ident_impl(const Registry& r, std::string_view name, bool check);
PyObject* resolve_ident_impl(const Registry& r, PyObject* name, bool check);

// The package's name error for `name` (a str), with its suggestion; null.
PyObject* raise_unbound_name(const Registry& r, PyObject* name);

// One level deeper into a nested input: false with RecursionError
// ("maximum recursion depth exceeded" + `where`) when the interpreter's
// depth limit is reached or the native stack runs low; a true result is
// paired with Py_LeaveRecursiveCall().
bool enter_nested(const char* where);

// The `__name__` of `obj`'s type (a view valid while the type lives); empty
// when it cannot be read. IR node kinds and signals are told apart by it.
std::string_view type_name_view(PyObject* obj);

// True when `exc`'s type is named "BreakLoop", "ContinueLoop" or
// "ReturnValue" (the package's control-flow signals; signals.cpp).
bool is_control_flow_signal(PyObject* exc);

}  // namespace brisel::kiln::core::registry
