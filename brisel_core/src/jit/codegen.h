// The code generator: from a Trace to the body of one JitFn
// (backend/machine_code.h). The generated function keeps every slot of the
// trace's `slots` and every operand-stack value unboxed in registers from
// its entry to its exits; boxed words are met only where it reads and
// writes the caller's array and at calls.
//
// The function returns all ones when the trace fails (a guard, a result
// outside the 47-bit Int payload, a zero divisor, a failed call, a depth
// above 10000, a function's parameter of another type than recorded), 0
// when a loop trace leaves normally, and the boxed result (an Int or a
// float) when a function trace returns; on every exit but the depth refusal
// and the parameter refusal it has
// written back every slot it stores (on a loop trace's failure, as they were
// when the failing turn began, so that the interpreter can run that turn,
// except that a slot the turn stores before it reads it may hold what the
// turn stored: the interpreter stores the same before it reads it); the
// others keep their words.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/jit/backend/function_builder.h"
#include "brisel_core/src/jit/backend/machine_code.h"
#include "brisel_core/src/jit/trace.h"

namespace brisel::jit {

// The trace a compiled function was compiled from, by function id: a loop
// trace's call of it (CallCompiledInt, CallCompiledFloat) whose callee runs
// straight through to its one exit is emitted as the callee's operations in
// place, on the loop's own values, rather than as a call of its code. The
// callee's failing tests leave the loop's turn as its failing call would:
// the interpreter runs that turn, call included. Any other callee is called.
struct CalleeBody {
  std::string name;
  const Trace* trace = nullptr;
};

// Fills `builder` with the function of `trace`; `memo_id` (new_memo_id(),
// memo_cache.h) keys the memo entries of a function trace's recursive
// calls. The error is the generator's own text (the analysis and lowering
// messages, "Failed to declare external function: {}").
Result<void, std::string> generate_trace(backend::FunctionBuilder& builder, const Trace& trace, bool is_function,
                                         std::uint64_t memo_id, std::span<const CalleeBody> callees = {});

// generate_trace on a fresh builder, then the builder's finish. A body the
// builder refuses (a float where an integer is required, ...) gives
// "Failed to compile function: {}" with its text.
Result<backend::MachineCode, std::string> build_trace_code(const Trace& trace, std::uint64_t memo_id,
                                                           std::span<const CalleeBody> callees = {});

}  // namespace brisel::jit
