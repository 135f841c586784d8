/*
 * Turns recorded traces into machine code and keeps what the interpreter needs to enter it. Both
 * compile paths first refuse traces that cannot be served, then inline into a copy, so the
 * caller's trace stays as recorded. A loop is filed here with its entry table under the current
 * code_id and its start offset, so code_id must be set before loops are compiled, warm started or
 * looked up. A function is handed back instead, and loop traces can call it directly only once
 * register_function has filed it.
 */
#include "brisel_core/src/jit/jit_state.h"

#include <algorithm>

#include "brisel_core/src/common/version.h"
#include "brisel_core/src/jit/codegen_analysis.h"
#include "brisel_core/src/jit/memo_cache.h"

namespace brisel::jit {

namespace {

// Scope stores through slots past the locals would be lost: the runner
// writes back locals only.
bool stores_kept(const Trace& trace) {
  // Slots count from 0: with 4 locals, a store through slot 3 is kept and one through slot 4
  // refuses the trace.
  for (const ScopeStore& s : trace.scope_stores)
    if (s.slot >= trace.local_count) return false;
  return true;
}

// The runner hands list objects to the code through frame locals only: a
// list slot past them would reach the code as a plain word.
bool lists_in_locals(const Trace& trace) {
  for (const TraceOp& op : trace.ops)
    if (op.kind == TraceOpKind::GuardList && op.operand >= trace.local_count) return false;
  return true;
}

// Compiled calls are the state's own rewriting of a copy: a trace that
// holds one already (a damaged cache file) would call through a word that
// nobody fills.
bool as_recorded(const Trace& trace) {
  for (const TraceOp& op : trace.ops)
    if (op.kind == TraceOpKind::CallCompiledInt || op.kind == TraceOpKind::CallCompiledFloat) return false;
  return true;
}

}  // namespace

// cache_dir is declared before trace_cache and so copies dir before it is moved from.
JitState::JitState(std::string dir) : cache_dir(dir), trace_cache{std::move(dir), kVersion} {}

JitState::~JitState() {
  for (std::uint64_t id : memo_ids_) memo_forget(id);
}

void JitState::register_pure_callee(std::string name, std::shared_ptr<const CalleeSummary> summary) {
  // A refused summary leaves an earlier one under the same name in place.
  if (!summary || !summary->inlinable) return;
  pure_callees[std::move(name)] = std::move(summary);
}

std::shared_ptr<const CalleeSummary> JitState::lookup_pure_callee(std::string_view name, std::uint64_t max_locals) const {
  auto it = pure_callees.find(name);
  // The limit is inclusive: with max_locals 20, a callee of 20 locals is returned and one of 21 is
  // not.
  if (it == pure_callees.end() || it->second->local_count > max_locals) return nullptr;
  return it->second;
}

Result<TraceCompiler*, std::string> JitState::get_compiler() {
  if (!compiler) compiler = std::make_unique<TraceCompiler>(cache_dir);
  return compiler.get();
}

Trace JitState::inlined_copy(const Trace& trace) const {
  Trace copy = trace;
  if (!pure_callees.empty()) {
    // A refusal leaves the copy as recorded.
    (void)inline_pure_calls(pure_callees, copy, kMaxCalleeLocals, kMaxInlineDepth);
  }
  return copy;
}

// Runs after inlining, so it sees only the calls that were left. A function registered later does
// not change loops already compiled.
void JitState::call_compiled_functions(Trace& trace) const {
  for (TraceOp& op : trace.ops) {
    if (op.kind != TraceOpKind::CallPure) continue;
    auto it = functions.find(op.name);
    if (it == functions.end() || !it->second.call.callable_from_traces) continue;
    op.kind = it->second.call.returns_float ? TraceOpKind::CallCompiledFloat : TraceOpKind::CallCompiledInt;
  }
}

LoopCompileResult JitState::compile_loop_trace(const Trace& trace) {
  if (!trace_compilable(trace) || !stores_kept(trace) || !lists_in_locals(trace) || !as_recorded(trace)) return false;
  Trace copy = inlined_copy(trace);
  call_compiled_functions(copy);
  std::vector<CalleeBody> bodies;
  // The lookups here and below need no end check: names are marked as compiled calls only when
  // found in functions, and as_recorded refused traces that came with such marks.
  for (const std::string& name : compiled_callees(copy))
    bodies.push_back(CalleeBody{name, functions.find(name)->second.call.body.get()});
  BRISEL_TRY(c, get_compiler());
  BRISEL_TRY(compiled, c->compile(copy, code_id, 0, bodies));
  auto made = std::make_shared<CompiledLoop>();
  CompiledLoop& loop = *made;
  loop.fn = compiled.fn;
  loop.scope_inputs = copy.scope_inputs;
  loop.name_guards = copy.name_guards;
  loop.function_slots = copy.function_slots;
  loop.scope_stores = copy.scope_stores;
  if (!copy.slots.empty()) loop.max_slot = *std::max_element(copy.slots.begin(), copy.slots.end());
  // The copy's calls have not changed since the compile, so index k still names the same callee
  // and its word.
  const std::vector<std::string> callees = compiled_callees(copy);
  for (std::size_t k = 0; k < callees.size(); ++k)
    loop.callees.emplace_back(callee_word_slot(copy, k), functions.find(callees[k])->second.code);
  for (const TraceOp& op : copy.ops) {
    if (op.kind != TraceOpKind::GuardInt && op.kind != TraceOpKind::GuardFloat) continue;
    const bool is_float = op.kind == TraceOpKind::GuardFloat;
    // One pair per slot: an int guard and then a float guard on slot 3 leave just (3, true).
    auto it = std::find_if(loop.slot_types.begin(), loop.slot_types.end(),
                           [&](const auto& p) { return p.first == op.operand; });
    if (it != loop.slot_types.end()) it->second = is_float;
    else loop.slot_types.emplace_back(op.operand, is_float);
  }
  // The passes below run from weakest to strongest need, each overwriting the last. With 4 locals,
  // slots 0, 2 and 5 and an int guard on 2, the needs become any number, untouched, int,
  // untouched; slot 5 appears only in entry_slots.
  loop.local_needs.assign(copy.local_count, CompiledLoop::kUntouched);
  for (std::uint64_t slot : copy.slots)
    if (slot < copy.local_count) loop.local_needs[slot] = CompiledLoop::kAnyNumber;
  // A slot the trace stores before every read needs no type on entry.
  const std::vector<bool> stored_first = slots_stored_before_reads(copy);
  // stored_first runs parallel to copy.slots, so a slot number must be searched for, not used as
  // an index. A slot that is not listed keeps its guarded type.
  auto stored_before_reads = [&](std::uint64_t slot) {
    for (std::size_t k = 0; k < stored_first.size(); ++k)
      if (copy.slots[k] == slot) return static_cast<bool>(stored_first[k]);
    return false;
  };
  for (const auto& [slot, is_float] : loop.slot_types)
    if (slot < copy.local_count && !stored_before_reads(slot))
      loop.local_needs[slot] = is_float ? CompiledLoop::kFloat : CompiledLoop::kInt;
  for (const FunctionSlot& f : loop.function_slots)
    if (f.slot < copy.local_count) loop.local_needs[f.slot] = CompiledLoop::kFunction;
  for (const TraceOp& op : copy.ops)
    if (op.kind == TraceOpKind::GuardList && op.operand < copy.local_count)
      loop.local_needs[op.operand] = CompiledLoop::kList;
  for (std::uint64_t slot : copy.slots)
    loop.entry_slots.push_back({slot, slot < copy.local_count ? loop.local_needs[slot] : CompiledLoop::kAnyNumber});
  // The order of heads fixes the numbering: with heads at operations 4 and 9, k = 2 resumes at
  // offsets[9].
  for (std::size_t head : inner_loop_heads(copy)) loop.resume_offsets.push_back(copy.offsets[head]);
  loop.op_count = copy.ops.size();
  loops[LoopKey{code_id, trace.loop_start}] = std::move(made);
  return true;
}

LoopCompileResult JitState::store_loop_trace(Trace trace) {
  LoopCompileResult r = compile_loop_trace(trace);
  // The uninlined trace is written, so a later load inlines it again with the callees registered
  // by then.
  if (r && *r) trace_cache.store(code_id, trace.loop_start, trace);
  return r;
}

bool JitState::warm_start(std::uint64_t offset, std::uint64_t local_count) {
  // False here also means that the loop is already compiled, not that none exists.
  if (loops.contains(LoopKey{code_id, offset})) return false;
  std::optional<Trace> trace = trace_cache.load(code_id, offset, local_count);
  if (!trace) return false;
  LoopCompileResult r = compile_loop_trace(*trace);
  return r && *r;
}

std::shared_ptr<const CompiledLoop> JitState::find_loop(std::uint64_t offset) const {
  auto it = loops.find(LoopKey{code_id, offset});
  return it == loops.end() ? nullptr : it->second;
}

Result<FunctionCompilation, std::string> JitState::compile_function_trace(const Trace& trace, bool returns_float) {
  if (!trace_compilable(trace) || !stores_kept(trace) || !as_recorded(trace))
    return unexpected(std::string("Trace is not compilable"));
  Trace copy = inlined_copy(trace);
  FunctionCompilation out;
  // Measured on the copy, since inlining adds slots that the callee area must hold too.
  if (!copy.slots.empty()) out.max_slot = *std::max_element(copy.slots.begin(), copy.slots.end());
  out.guards = trace.scope_inputs;
  // A trace's call hands over the arguments alone and takes back the
  // result alone: a callee that reads or stores a scope name or holds more
  // slots than the area has is called by the interpreter only.
  out.call.callable_from_traces = trace.scope_inputs.empty() && trace.name_guards.empty() && trace.scope_stores.empty() &&
                                  trace.function_slots.empty() && out.max_slot < kCalleeAreaWords &&
                                  trace.param_count <= kCalleeAreaWords;
  out.call.returns_float = returns_float;
  BRISEL_TRY(c, get_compiler());
  const std::uint64_t memo_id = new_memo_id();
  // Noted before compiling, so that the destructor forgets the id even when the compile fails and
  // returns early.
  memo_ids_.push_back(memo_id);
  BRISEL_TRY(compiled, c->compile(copy, code_id, memo_id));
  out.code = compiled.fn;
  if (out.call.callable_from_traces) out.call.body = std::make_shared<const Trace>(std::move(copy));
  return out;
}

void JitState::register_function(std::string name, backend::JitFn code, std::uint64_t max_slot,
                                 std::vector<ScopeInput> guards, FunctionCallInfo call) {
  // Replaces the whole entry under that name; loops compiled earlier keep the code address they
  // took.
  functions[std::move(name)] = CompiledFunction{code, max_slot, std::move(guards), call};
}

}  // namespace brisel::jit
