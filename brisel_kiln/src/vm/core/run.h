// Run entries and the frame driver.
//
// `run_standalone` runs one code object on a VM with a host: it pushes the
// first frame, binds the arguments, clears the last
// error and the call stack, lends the VM's tables to the thread and drives
// the frames. On exit it restores the thread's symbol table and enum
// registry and leaves the function table and struct registry pointing at
// the VM, so that the caller can still convert the result; a failed run
// records its last-error context. Every frame left is taken off.
//
// `run_frames` is the only caller of the loop; it runs vm.frames from the
// top. A value ends the drive. Every error is first offered to the handlers
// of the failing frame; a catchable one nobody there takes goes to its
// callers, innermost first (the unwound frames are taken off, their
// call-stack entries and ND call records with them), and resumes the first
// caller whose handler takes it. A `Return` signal no finally block takes
// completes a return to the caller (pushing the value unless the finished
// frame discards its result). Any other error ends the run; an uncaught one leaves the call
// stack as it was where it arose, for the error report.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "brisel_kiln/src/vm/core/dispatch.h"

namespace brisel::kiln::vm {

RunResult run_frames(VM& vm, const Host& host);

// The references of `args` move into the new frame.
RunResult run_standalone(VM& vm, SharedCode code, std::span<const Value> args, const Host& host,
                         std::shared_ptr<NativeClosureScope> closure = nullptr);

// How a struct instance argument reaches the function: as a deep copy, or
// itself (for code that can do nothing to it but read its fields).
enum class StructArgument { Copied, Shared };

// Calls function-table entry `index` with one argument (borrowed) from host
// code while a run is in progress: a run nested on the same VM, with the
// running one's frames, call stack and ND call records set aside and given
// back afterwards. The result as a new reference; the thread's tables and
// last_error are not touched.
HostResult<PyObject*> call_function_index(VM& vm, const Host& host, std::uint32_t index, PyObject* arg,
                                          StructArgument pass = StructArgument::Copied);

// Applies entry `index` element-wise: to an int, str, bool, float or None
// itself; into every item of an exact list or tuple (the same kind of
// container back) and of any other iterable (a list back); to anything else
// itself. A new reference.
HostResult<PyObject*> broadcast_function_py(VM& vm, const Host& host, std::uint32_t index, PyObject* obj);

// broadcast_function_py over a value (borrowed): the Broadcast opcode's own
// path for a function value operator. The result owned.
HostResult<Value> broadcast_function_value(VM& vm, const Host& host, std::uint32_t index, Value v);

}  // namespace brisel::kiln::vm
