// The JIT state of one VM: everything compiled for it (loops with what the
// interpreter checks before entering them, functions by name), the pure
// callees that may be inlined, the trace compiler (made on first need) and
// the persistent trace cache. The VM touches it only under its JIT mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/common/text.h"
#include "brisel_core/src/jit/backend/machine_code.h"
#include "brisel_core/src/jit/inliner.h"
#include "brisel_core/src/jit/trace.h"
#include "brisel_core/src/jit/trace_compiler.h"
#include "brisel_core/src/jit/trace_disk_cache.h"

namespace brisel::jit {

struct LoopKey {
  std::uint64_t code_id = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const LoopKey&, const LoopKey&) = default;
};
struct LoopKeyHash {
  std::size_t operator()(const LoopKey& k) const noexcept {
    return static_cast<std::size_t>(k.code_id * 0x9E3779B97F4A7C15ull ^ k.offset);
  }
};

// A compiled loop and its entry side table (from the compiled copy of the
// trace, after inlining).
struct CompiledLoop {
  backend::JitFn fn = nullptr;
  std::vector<ScopeInput> scope_inputs;
  std::vector<NameGuard> name_guards;
  std::vector<FunctionSlot> function_slots;
  // Scope names the trace stores through local slots: the runner hands
  // their new values to the scope after the run.
  std::vector<ScopeStore> scope_stores;
  std::optional<std::uint64_t> max_slot;
  // (slot, is float) per type-guarded slot; the later guard wins.
  std::vector<std::pair<std::uint64_t, bool>> slot_types;
  // The compiled functions the code calls (CallCompiledInt and
  // CallCompiledFloat): the runner puts each address in its word.
  std::vector<std::pair<std::uint64_t, backend::JitFn>> callees;
  // What the loop needs of each frame local below the trace's local count,
  // by slot: the same facts as slot_types and function_slots. A kList local
  // must hold an exact list, which the runner hands to the code as the list
  // object itself; a kUntouched one is no slot of the trace.
  enum Need : std::uint8_t { kAnyNumber, kInt, kFloat, kFunction, kList, kUntouched };
  std::vector<Need> local_needs;
  // The trace's slots with what each needs (kAnyNumber past the local
  // count): all an entry tests, copies in and takes back. Locals that are
  // no slot of the trace are left as they are, whatever they hold.
  struct EntrySlot {
    std::uint64_t slot = 0;
    Need need = kAnyNumber;
  };
  std::vector<EntrySlot> entry_slots;
  // The instruction each inner loop's check point resumes at: a run that
  // returns all ones less k (k from 1) has handed back the frame's locals
  // as they were at that loop's head, resume_offsets[k - 1]; the turn of
  // the trace's own loop goes on in the interpreter from there.
  std::vector<std::uint64_t> resume_offsets;
  // The operations of the compiled copy of the trace: what one turn saves
  // over the interpreter's grows with them.
  std::size_t op_count = 0;
};

// What a compiled loop trace needs to know to call a compiled function: it
// may (the function reads no scope name and no slot past the callee area)
// and the type of its result.
struct FunctionCallInfo {
  bool callable_from_traces = false;
  bool returns_float = false;
  // The trace its code was compiled from (after inlining), for the loops
  // that call it (CalleeBody, codegen.h).
  std::shared_ptr<const Trace> body;
};

struct CompiledFunction {
  backend::JitFn code = nullptr;
  std::uint64_t max_slot = 0;
  std::vector<ScopeInput> guards;
  FunctionCallInfo call;
};

struct FunctionCompilation {
  backend::JitFn code = nullptr;
  std::uint64_t max_slot = 0;
  std::vector<ScopeInput> guards;
  FunctionCallInfo call;
};

// Compiled (true), not compilable (false), or the compiler's error.
using LoopCompileResult = Result<bool, std::string>;

struct JitState {
  explicit JitState(std::string cache_dir);
  ~JitState();
  JitState(const JitState&) = delete;
  JitState& operator=(const JitState&) = delete;

  void register_pure_callee(std::string name, std::shared_ptr<const CalleeSummary> summary);
  std::shared_ptr<const CalleeSummary> lookup_pure_callee(std::string_view name, std::uint64_t max_locals) const;
  Result<TraceCompiler*, std::string> get_compiler();

  LoopCompileResult compile_loop_trace(const Trace& trace);
  // As compile_loop_trace; a compiled trace is also written, as recorded,
  // to the trace cache.
  LoopCompileResult store_loop_trace(Trace trace);
  // Loads and compiles the cached trace of (code_id, offset) for code with
  // `local_count` locals; false when there was none or it did not compile.
  bool warm_start(std::uint64_t offset, std::uint64_t local_count);
  std::shared_ptr<const CompiledLoop> find_loop(std::uint64_t offset) const;

  // `returns_float`: the recorded call returned a float.
  Result<FunctionCompilation, std::string> compile_function_trace(const Trace& trace, bool returns_float = false);
  void register_function(std::string name, backend::JitFn code, std::uint64_t max_slot, std::vector<ScopeInput> guards,
                         FunctionCallInfo call = {});

  std::string cache_dir;
  std::unique_ptr<TraceCompiler> compiler;
  TraceDiskCache trace_cache;
  std::unordered_map<LoopKey, std::shared_ptr<const CompiledLoop>, LoopKeyHash> loops;
  std::unordered_map<std::string, CompiledFunction, TextHash, std::equal_to<>> functions;
  CalleeRegistry pure_callees;
  std::uint64_t code_id = 0;
  // The arrays a compiled loop runs on and the copy that shows what it
  // changed, kept for the next entry (the VM's thread alone uses them).
  std::vector<std::uint64_t> loop_values, loop_values_before;

 private:
  // A copy of `trace` with the pure calls inlined where they may be.
  Trace inlined_copy(const Trace& trace) const;
  // The pure calls left in a loop trace's copy become calls of the
  // callees' compiled functions where these may be called from a trace.
  void call_compiled_functions(Trace& trace) const;
  // The memo ids drawn for compiled functions, forgotten when the state goes.
  std::vector<std::uint64_t> memo_ids_;
};

}  // namespace brisel::jit
