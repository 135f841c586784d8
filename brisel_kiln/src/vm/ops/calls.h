// The out-of-line parts of the call, return, function and scope opcodes
// (the handlers are in vm/core/cases/calls.inc). Every function here takes
// the values the handler popped (their references move in) and answers with
// what the handler pushes or the frame it enters next.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "brisel_kiln/src/vm/frame/deferred_globals.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// global_write_count and note_global_write: frame/deferred_globals.h.

// What a call leaves for the loop: the callee's frame pushed on vm.frames
// to run next (`entered`), or a value to push.
struct CallStep {
  bool entered = false;
  Value result = Value::nil();
};
using CallResult = HostResult<CallStep>;

// The interpreter's own `sorted` (null where it cannot be had), read once
// and kept for the process.
PyObject* builtin_sorted_object();

// When `fn` (borrowed) is a function object (a VMFunction, or an object
// with a `vm_code`), its frame is pushed on vm.frames with `args` (taken)
// bound, as Call enters one. Otherwise nothing: the arguments stay the
// caller's.
std::optional<CallResult> enter_function_object(VM& vm, PyObject* fn, std::span<const Value> args);

// When `fn` (borrowed) is a struct method whose entry the VM's function
// table holds, its frame is pushed with `args` (taken) bound, as a method
// call enters it (super proxy included). Otherwise nothing: the arguments
// stay the caller's.
std::optional<CallResult> enter_method_function(VM& vm, PyObject* fn, std::span<const Value> args);
// Drops the reference the method entry cache of enter_method_function holds
// of `fn`, if any (the cache only answers for an `fn` its caller has).
void forget_method_entry(PyObject* fn);

// The failure of a VmFunc index beyond the table.
VMError invalid_function_index(std::uint32_t index, std::size_t table_len);

// Records the frame entry of `code` (the frame just pushed) in the VM's
// call stack.
__attribute__((always_inline)) inline void push_call_info(VM& vm, const CodeObject& code) {
  // The callee's frame is the top already.
  materialize_calls(vm, 1);
  vm.call_stack.push(code.call_name(), vm.current_start_byte);
}

// Call with argc positional arguments (callee and arguments taken over):
// every kind of callee but the small VmFunc case the handler runs inline.
// `caller` is the running frame, read for the refresh after a Python call.
CallResult call_value(VM& vm, const Host& host, Frame& caller, Value callee, std::span<const Value> args);
// call_value's result for a call of one argument whose callee is a builtin
// function object or a builtin type (the static types: `str`, `int`, ...),
// the argument an object handle or a number: both objects read from their
// words without a new reference (the caller keeps both words, and releases
// them after the call). Nullopt, with nothing done, for any other call.
std::optional<HostResult<Value>> call_builtin_one(VM& vm, const Host& host, Frame& caller, Value callee, Value arg);
// The same for a call of two or three arguments (`max(a, b)`,
// `isinstance(x, T)`, `divmod(a, b)`), each an object handle, a number, nil
// or a bool, the words at `args` (the caller keeps them all and releases
// them after the call, the arguments first, in order).
inline constexpr std::uint32_t kBuiltinFewArgs = 3;
std::optional<HostResult<Value>> call_builtin_few(VM& vm, const Host& host, Frame& caller, Value callee,
                                                  const Value* args, std::uint32_t n);

// CallKw: `names` must be a tuple of str.
CallResult call_with_keywords(VM& vm, const Host& host, Frame& caller, Value callee,
                              std::span<const Value> positional, std::span<const Value> keyword_values, Value names);

// TailCall: on a function callee the running frame is rebuilt in place for
// it (the answer has no frame and `reused` set); otherwise the result.
struct TailStep {
  bool reused = false;
  // A struct's initialiser frame was pushed to run next, as a call pushes
  // it; the instance is then the top of `frame`'s operand stack.
  bool entered = false;
  Value result = Value::nil();
};
HostResult<TailStep> tail_call(VM& vm, const Host& host, Frame& frame, Value callee, std::span<const Value> args);

// Return into the outermost frame: its locals take the values vm_globals
// holds under their names. Nothing to do while no write that could set a
// slot apart from its entry happened since the last refresh of the same
// code under the same arrangement (VM::globals_writes).
void refresh_outermost_frame_slots(VM& vm, Frame& frame);
inline void refresh_outermost_frame(VM& vm, Frame& frame) {
  if (vm.refresh_writes == vm.globals_writes && vm.refresh_code == frame.code.get() &&
      vm.refresh_stamp == vm.globals_stamp && vm.refresh_count == vm.vm_globals.size())
    return;
  refresh_outermost_frame_slots(vm, frame);
}

// The other way round, for a module frame that is the outermost one: every
// name its code writes to the scope whose slot holds a value the scope
// lacks goes there, as its StoreScope would put it. A loop without calls
// writes its names to the scope only after a pass of its outermost such
// loop; what else may look at the scope in between (an error's handler and
// the host after it, a debugger pause, a struct's operator method, another
// thread while the interpreter lock is let go) writes them first. Without a
// host only names vm_globals holds are written, and only in a run that
// defers the host's map. Errors of the host's map are dropped: the write is
// a courtesy to readers, never the program's own store.
void write_back_outermost_frame(VM& vm, const Host* host, Frame& frame);

// The return of the top frame when it discards its result as it stands
// (Frame::discard_result): the frame is taken off and its caller, which
// must be there, gets what the frame asks for, nothing (the result is
// released) or the negated truth of the result. When that truth cannot be
// read, the result is released and the error returned: the caller is the
// top, its record where the call left it, and the current source position
// is the call's, so the error is the caller's.
std::optional<VMError> return_discarding(VM& vm, Value result, StructRegistry* registry);

// MakeFunction: the popped code object value, `arg` the instruction's
// argument, and the defaults pushed before the code in parameter order
// (taken over; when there are any they replace the code's own). The new
// VmFunc value.
HostResult<Value> make_function(VM& vm, const Host& host, Frame& frame, Value code_value, std::uint32_t arg,
                                std::span<const Value> defaults);

// MakeFunction without defaults where the code value is one this frame's
// code has made a function of before (its site, CodeObject::MakeSite):
// the new VmFunc value, the code value taken. None when there is no such
// site, the capture failed or memory ran out: the general loop's
// make_function then runs the instruction (and reports the failure).
std::optional<Value> make_function_at_site(VM& vm, const Host& host, Frame& frame, Value code_value,
                                           std::uint32_t arg);

// The function value of a struct method whose code MakeStruct found in its
// descriptor: made as MakeFunction makes one (an entry of the VM's function
// table capturing the declaring frame), returned as its Python object. Null
// with a Python error set on failure. Installed into the declarations as
// their method maker.
PyObject* make_method_function(VM& vm, Frame& frame, const Host& host, PyObject* code);

// LoadScope after the native lookups missed: the frame scope's whole chain,
// then the host. StoreScope after the local slot.
HostResult<Value> load_scope_slow(VM& vm, const Host& host, Frame& frame, std::string_view name);
// `globals_hint`, when given, is the code's hint word of the name's entry in
// vm_globals (CodeObject::scope_hints, word 2i + 1): used when its stamp
// holds, and set to where the name was found or added.
HostResult<void> store_scope_names(VM& vm, const Host& host, Frame& frame, std::string_view name, Value value,
                                   std::atomic<std::uint64_t>* globals_hint = nullptr);

// PatchClosure: binds `value` under names[name_arg] in the function's scope
// when the running frame (whose closure scope is `frame_scope`, may be
// null) made that function: a definition of its block. Another function
// the local holds by then keeps its own captured name (a departure from
// binding into whatever function the local holds: that clobbered, say, the
// parameter a returned closure had captured under the same name).
void patch_closure(VM& vm, const CodeObject& code, const NativeClosureScope* frame_scope, Value function,
                   Value value, std::uint32_t name_arg);

}  // namespace brisel::kiln::vm
