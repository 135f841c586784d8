// The Python class `VMFunction`: a code object with an optional captured
// closure and an optional context, the form a function value takes in
// Python. Calling one from Python runs it on a new VM with a standalone
// host that sees the globals and tables of the VM current on the thread.
//
// The standalone host and the run itself come from the runner the host
// module installs (`install_standalone_runner`), which sits above the
// interpreter loops; without one a call raises RuntimeError.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/value/vm_error.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

struct FunctionTable;
struct VM;

PyTypeObject* type_object_VMFunction();
bool is_vmfunction_instance(PyObject* obj);

// The function-table entry an object was made from.
struct VmFunctionOrigin {
  std::uint64_t table_id = 0;
  std::uint32_t index = 0;
};
std::optional<VmFunctionOrigin> vmfunction_origin(PyObject* obj);
// The function-value word of `obj` as value_from_py makes it (the entry of
// the thread's current table it was made from), for the item reads of the
// interpreter loops: an object of the exact class, live, usable on this
// thread and not being changed, whose entry the table holds and has not
// emptied. False, nothing set and no Python error, for anything else, which
// the general conversion then decides.
bool vmfunction_word(PyObject* obj, Value* out);
// Points the object at entry `index` of the table with id `table_id` (the
// pipeline's re-basing); false with a Python error on a borrow conflict.
bool set_vmfunction_origin(PyObject* obj, VmFunctionOrigin origin);

// A new VMFunction for entry `index` of `table` (< its size); null with a
// Python error.
PyObject* vmfunction_from_entry(FunctionTable& table, std::uint32_t index);
// Lets `obj`, the one object its entry hands out and counts, stand alone:
// it keeps the code, scope and context it holds, names no entry from now
// on, and takes a new entry of its table when it next becomes a word
// (the conversions' remembered_index). For the table's collection, which
// then empties the entry. False, nothing changed, when the object is of
// another class, borrowed or bound to a thread.
bool detach_vmfunction(PyObject* obj);

// A new VMFunction made from a Python CodeObject, a closure and a context
// (both may be null); no function index. Null with a Python error.
PyObject* make_vmfunction(PyObject* code_object, SharedScope closure, PyObject* context);

// What a call of the object runs: its code and closure. Null code with a
// Python error on a borrow conflict.
struct VmFunctionTarget {
  SharedCode code;
  SharedScope closure;
};
VmFunctionTarget vmfunction_target(PyObject* obj);
// Whether the VMFunction `obj` was made from a table that the thread's
// current one (the running VM's) does not hold: its words index another
// table, so it runs through its own call (on that table), not in a frame
// of the running VM.
bool vmfunction_is_foreign(PyObject* obj);
// What the VMFunction `obj` shares of a VM's state: its table and its
// closure scope, by address (either may be null); false, nothing set and no
// Python error, when `obj` is not one or is borrowed.
struct VmFunctionShares {
  const FunctionTable* table = nullptr;
  const NativeClosureScope* closure = nullptr;
};
bool vmfunction_shares(PyObject* obj, VmFunctionShares& out);

// Builds the standalone host of a call from Python and runs the call on it.
struct StandaloneRunner {
  // A host over `globals`, or, when null, a complete host with the builtins
  // only; `context` (may be null) becomes its context. None with a Python
  // error set.
  std::optional<Host> (*make)(std::shared_ptr<Globals> globals, PyObject* context);
  // Runs `code` with `args` as a fresh run of `vm` (the frame driver's
  // standalone entry).
  brisel::Result<Value, VMError> (*run)(VM& vm, SharedCode code, std::span<const Value> args, const Host& host,
                                        SharedScope closure);
  // Gives up a host `make` made, once the call is over.
  void (*done)(Host host);
};
void install_standalone_runner(const StandaloneRunner* runner);

// Installs the conversion hooks of function values (value/value_hooks.h):
// the VMFunction class over the VM's function table.
void install_vmfunction_ops();

}  // namespace brisel::kiln::vm
