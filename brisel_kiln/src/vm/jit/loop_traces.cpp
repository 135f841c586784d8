#include "brisel_kiln/src/vm/jit/loop_traces.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/jit/jit_state.h"
#include "brisel_core/src/jit/runtime_entry.h"
#include "brisel_core/src/jit/trace_recorder.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_core/src/value/word.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"
#include "brisel_kiln/src/vm/jit/jit_diagnostics.h"
#include "brisel_kiln/src/vm/jit/loop_marks.h"
#include "brisel_kiln/src/vm/jit/recording.h"
#include "brisel_kiln/src/vm/jit/trace_objects.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/thread_switch.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

namespace {

using brisel::jit::CompiledLoop;
using brisel::jit::Trace;

constexpr std::uint8_t kForRangeIntOp = 57;
// "As the handler would" / "the compiled loop did not run".
const std::optional<std::uint64_t> kGoOn;

// "{code id}_offset_{offset}", made in `buf` (no allocation: it is made at
// every counted turn).
struct LoopKeyText {
  char buf[48];
  std::size_t len = 0;
  std::string_view view() const { return {buf, len}; }
};
LoopKeyText loop_key(const VM& vm, std::uint64_t offset) {
  LoopKeyText k;
  char* p = std::to_chars(k.buf, k.buf + 20, vm.hot_loop_detector ? vm.hot_loop_detector->code_id : 0).ptr;
  std::memcpy(p, "_offset_", 8);
  p = std::to_chars(p + 8, k.buf + sizeof k.buf, offset).ptr;
  k.len = static_cast<std::size_t>(p - k.buf);
  return k;
}

// The mark of the loop at `head`, the code's marks made on first need.
std::atomic<std::uint64_t>* mark_of(const CodeObject& code, std::uint64_t head) {
  if (!code.jit_marks && !code.bytecode.empty()) {
    code.jit_marks = std::make_unique<std::atomic<std::uint64_t>[]>(code.bytecode.size());
    code.jit_marks_size = code.bytecode.size();
  }
  return jit_mark_at(code, head);
}

void set_mark(const VM& vm, const CodeObject& code, std::uint64_t head, std::uint32_t kind, std::uint32_t k = 0) {
  const HotLoopDetector* d = vm.hot_loop_detector.get();
  std::atomic<std::uint64_t>* m = d ? mark_of(code, head) : nullptr;
  if (m) m->store(loop_marks::word(d->stamp, kind, k, k), std::memory_order_relaxed);
}

// Counts the turns of the loop at `head` since the hook last saw it (those
// its mark let pass, and this one): true when they make it hot. A loop
// still counted gets a mark that lets its turns pass until the one that
// would make it hot.
bool record_loop_iteration(VM& vm, const CodeObject& code, std::uint64_t head) {
  HotLoopDetector* d = vm.hot_loop_detector.get();
  if (!d) return false;
  std::uint32_t turns = 1;
  if (std::atomic<std::uint64_t>* m = mark_of(code, head)) {
    const std::uint64_t w = m->load(std::memory_order_relaxed);
    if (static_cast<std::uint32_t>(w >> 32) == d->stamp && loop_marks::kind_of(w) == loop_marks::kCount &&
        loop_marks::left_of(w) <= loop_marks::handed_of(w))
      turns = loop_marks::handed_of(w) - loop_marks::left_of(w) + 1;
  }
  const LoopKeyText key = loop_key(vm, head);
  const bool hot = d->record_call(key.view(), turns);
  if (hot || d->is_hot(key.view()) || d->is_compiled(key.view())) {
    set_mark(vm, code, head, loop_marks::kSlow);
  } else {
    const std::uint32_t count = d->count_of(key.view());
    const std::uint32_t left = count < d->threshold ? d->threshold - count : 1;
    set_mark(vm, code, head, loop_marks::kCount, std::min(left, loop_marks::kMaxTurns));
  }
  return hot;
}

// The JIT state under the held lock, told the current code id.
brisel::jit::JitState* state_of(VM& vm) {
  brisel::jit::JitState* s = vm.jit_state.get();
  if (s && vm.hot_loop_detector) s->code_id = vm.hot_loop_detector->code_id;
  return s;
}

// The loop's recording gave nothing to run: its key stays reported hot, so
// its turns need no more counting.
void settle(VM& vm, std::uint64_t offset) {
  if (vm.hot_loop_detector) vm.hot_loop_detector->settled_loops.emplace(vm.hot_loop_detector->code_id, offset);
}

// The loop at `offset` is no longer reported hot: its next counted turn
// (its count is past the threshold) reports it again.
void unhot(VM& vm, std::uint64_t offset) {
  if (vm.hot_loop_detector) vm.hot_loop_detector->hot.erase(std::string(loop_key(vm, offset).view()));
}

bool settled(const VM& vm, std::uint64_t offset) {
  const HotLoopDetector* d = vm.hot_loop_detector.get();
  return d && !d->settled_loops.empty() && d->settled_loops.contains({d->code_id, offset});
}

// A settled loop's back edge at `back_edge` becomes a jump of the hot form
// that the hot loop takes itself (it leaves every other back edge to the
// general loop while the JIT is on; a test of the loop's mark at its Jump
// would cost the poll budget its register): with an empty operand stack a
// JumpIfNone, which jumps at once on an empty stack; at a for-in loop's
// ForIter head, its iterator on top, a JumpIfNotNoneOrPop, which jumps on
// a value that is not nil and keeps it. (The height at an instruction of
// proven code, and what the head's iterator is, are the same at every run.)
void settle_back_edge(const CodeObject& code, const Frame& frame, std::optional<std::uint64_t> back_edge,
                      std::uint64_t head) {
  using brisel::vm::VMOpCode;
  if (!back_edge || *back_edge >= code.hot_bytecode.size() || head >= code.bytecode.size()) return;
  Instruction& ins = const_cast<Instruction&>(code.hot_bytecode[*back_edge]);
  if (ins.opcode != VMOpCode::Jump || ins.arg != head) return;
  if (frame.stack.empty()) ins.opcode = VMOpCode::JumpIfNone;
  else if (code.bytecode[head].opcode == VMOpCode::ForIter && !frame.stack.data()[frame.stack.size() - 1].is_nil())
    ins.opcode = VMOpCode::JumpIfNotNoneOrPop;
}

// Whether the loop at `head` of the running code is settled; its mark then
// says so, and its later turns pass without the hook.
bool settled_here(const VM& vm, const Frame& frame, std::uint64_t head,
                  std::optional<std::uint64_t> back_edge = std::nullopt) {
  if (!settled(vm, head)) return false;
  set_mark(vm, *frame.code, head, loop_marks::kSettled);
  settle_back_edge(*frame.code, frame, back_edge, head);
  return true;
}

// After a run of the compiled loop at `head`: a run that left through a
// failed guard before a turn was done (nothing changed) counts as an
// early exit, any other clears the count. A few in a row settle the loop:
// its trace fails at once every time, and entering it costs more than the
// interpreter's turn.
//
// The first kWeighedRuns runs are weighed as well, each by the loop heads it
// passed times the trace's operations (`work`): when they did less than
// kMinWorkPerRun on average, the loop is settled too (the entry's tests,
// copies and lookups cost more than so few and so short compiled turns save
// over the interpreter's: fannkuch-redux's loops of a few turns of a few
// operations, not nbody's of five long ones).
void account_run(VM& vm, const Frame& frame, std::uint64_t head, bool failed, bool progressed, std::uint64_t work,
                 std::optional<std::uint64_t> back_edge = std::nullopt) {
  constexpr std::uint32_t kMaxEarlyExits = 3;
  constexpr std::uint32_t kWeighedRuns = 32;
  constexpr std::uint64_t kMinWorkPerRun = 600;
  HotLoopDetector* d = vm.hot_loop_detector.get();
  if (!d) return;
  const bool early = failed && !progressed;
  if (!early) {
    if (!d->early_exits.empty()) d->early_exits.erase({d->code_id, head});
    HotLoopDetector::RunCount& c = d->run_counts[{d->code_id, head}];
    if (c.entries == HotLoopDetector::kProvenRuns) return;
    c.work += work;
    if (++c.entries < kWeighedRuns) return;
    if (c.work >= kMinWorkPerRun * kWeighedRuns) {
      c.entries = HotLoopDetector::kProvenRuns;
      return;
    }
    const std::uint64_t passed = c.work;
    d->run_counts.erase({d->code_id, head});
    settle(vm, head);
    set_mark(vm, *frame.code, head, loop_marks::kSettled);
    settle_back_edge(*frame.code, frame, back_edge, head);
    if (vm.trace_enabled)
      jit_line(fmt::format("Compiled loop at {} did {} (loop heads times operations) in {} runs, left to the interpreter",
                           head, passed, kWeighedRuns));
    return;
  }
  std::uint32_t& n = d->early_exits[{d->code_id, head}];
  if (++n < kMaxEarlyExits) return;
  d->early_exits.erase({d->code_id, head});
  settle(vm, head);
  set_mark(vm, *frame.code, head, loop_marks::kSettled);
  settle_back_edge(*frame.code, frame, back_edge, head);
  if (vm.trace_enabled) jit_line(fmt::format("Compiled loop at {} failed at once {} times, left to the interpreter", head, kMaxEarlyExits));
}

// The loop at `offset` is reported hot again at its next counted turn, not
// settled, a few times a loop (a loop whose type change repeats at every
// recorded turn is settled then).
bool retry_compile_later(VM& vm, std::uint64_t offset) {
  constexpr std::uint32_t kMaxTypeRetries = 4;
  TraceRecorder* rec = vm.trace_recorder.get();
  HotLoopDetector* d = vm.hot_loop_detector.get();
  if (!rec || !d) return false;
  std::uint32_t& tries = rec->type_change_retries[{d->code_id, offset}];
  if (tries >= kMaxTypeRetries) return false;
  ++tries;
  d->settled_loops.erase({d->code_id, offset});
  unhot(vm, offset);
  return true;
}

// Whether the recorded turn began with an Int in a local it reads first
// and left a float there (`x = x + 0.5` in a run's first turn): a later
// turn's recording tests it as the float it then holds.
bool turn_made_int_local_float(VM& vm, const Trace& trace) {
  if (vm.frames.size() == 0) return false;
  const Frame& frame = vm.frames.top();
  std::vector<std::uint64_t> seen;
  for (const brisel::jit::TraceOp& op : trace.ops) {
    using K = brisel::jit::TraceOpKind;
    if (op.kind != K::GuardInt && op.kind != K::StoreLocal && op.kind != K::LoadLocal) continue;
    if (std::find(seen.begin(), seen.end(), op.operand) != seen.end()) continue;
    seen.push_back(op.operand);
    if (op.kind == K::GuardInt && op.operand < trace.local_count && op.operand < frame.locals.size() &&
        frame.locals[op.operand].is_float())
      return true;
  }
  return false;
}

void compile_loop_trace(VM& vm, Trace trace, const char* kind) {
  const std::uint64_t offset = trace.loop_start;
  if (trace.ops.empty()) {
    settle(vm, offset);
    return;
  }
  if (vm.trace_enabled) {
    jit_line(fmt::format("{} trace recorded: {} ops, {} iterations, int_only={}", kind, trace.ops.size(),
                         trace.iterations, trace.int_only));
    for (std::size_t i = 0; i < trace.ops.size(); ++i)
      jit_line(fmt::format("  op[{}]: {}", i, brisel::jit::trace_op_text(trace.ops[i])));
  }
  if (!brisel::jit::trace_compilable(trace)) {
    if (vm.trace_enabled) jit_line(fmt::format("{} trace has fallbacks, not compilable", kind));
    settle(vm, offset);
    return;
  }
  std::lock_guard<std::mutex> held(vm.jit_mutex());
  brisel::jit::JitState* state = state_of(vm);
  if (!state) return;
  const bool retry = turn_made_int_local_float(vm, trace);
  auto r = state->store_loop_trace(std::move(trace));
  if (!r && retry && retry_compile_later(vm, offset)) {
    if (vm.trace_enabled) jit_line(fmt::format("{} compilation failed: {}; recorded again at a later turn", kind, r.error()));
    return;
  }
  if (!r || !*r) settle(vm, offset);
  // Compiled: its turns are never counted again (as after a warm start).
  else if (vm.hot_loop_detector) vm.hot_loop_detector->mark_compiled(loop_key(vm, offset).view());
  if (!vm.trace_enabled) return;
  if (!r) jit_line(fmt::format("{} compilation failed: {}", kind, r.error()));
  else if (*r) jit_line(fmt::format("{} trace compiled", kind));
  else jit_line(fmt::format("{} trace not compilable", kind));
}

void finish_loop_trace(VM& vm, std::uint64_t offset, const char* kind) {
  TraceRecorder* rec = vm.trace_recorder.get();
  if (!rec || !rec->current || rec->current->ops.empty()) return;
  if (rec->current->iterations == UINT32_MAX) return;
  rec->push(brisel::jit::TraceOp::plain(brisel::jit::TraceOpKind::LoopBack), offset);
  ++rec->current->iterations;
  const std::uint64_t start = vm.recording_loop_start;
  std::optional<Trace> trace = rec->finish();
  vm.trace_recording = false;
  vm.recording_scope_frame = nullptr;
  if (trace) compile_loop_trace(vm, std::move(*trace), kind);
  else settle(vm, start);
}

bool warm_start_loop(VM& vm, const Frame& frame, std::uint64_t offset) {
  bool loaded = false;
  {
    std::lock_guard<std::mutex> held(vm.jit_mutex());
    if (brisel::jit::JitState* state = state_of(vm)) loaded = state->warm_start(offset, frame.locals.size());
  }
  if (loaded && vm.hot_loop_detector) vm.hot_loop_detector->mark_compiled(loop_key(vm, offset).view());
  return loaded;
}

void try_warm_start(VM& vm, const Frame& frame, std::uint64_t offset, const char* kind) {
  if (!vm.warm_started_loops.insert(offset).second) return;
  if (warm_start_loop(vm, frame, offset) && vm.trace_enabled)
    jit_line(fmt::format("Warm-start: {} loop at {} loaded from cache", kind, offset));
}

// The compiled loop at `offset` and the state that holds its code (kept
// alive while the loop runs), or nothing.
struct FoundLoop {
  std::shared_ptr<brisel::jit::JitState> state;
  std::shared_ptr<const CompiledLoop> loop;
  explicit operator bool() const { return loop != nullptr; }
};
FoundLoop compiled_loop(VM& vm, std::uint64_t offset) {
  std::lock_guard<std::mutex> held(vm.jit_mutex());
  brisel::jit::JitState* state = state_of(vm);
  if (!state) return {};
  auto loop = state->find_loop(offset);
  if (!loop) return {};
  return FoundLoop{vm.jit_state, std::move(loop)};
}

// The current value of a scope name, looked up as LoadScope does (a
// reference the caller releases), or nothing.
std::optional<Value> lookup_name(VM& vm, const Host& host, const Frame& frame, std::string_view name) {
  if (frame.closure) {
    if (auto v = frame.closure->lookup_native(name)) return v;
  }
  if (auto it = vm.vm_globals.find(name); it != vm.vm_globals.end()) {
    value_clone(it->second);
    return it->second;
  }
  if (frame.closure) {
    if (auto v = frame.closure->resolve(name)) return v;
  }
  auto found = host.get_global(name);
  if (!found || !*found) return std::nullopt;
  return **found;
}

// A guard "{name}.sqrt" (value 0): the scope name still holds an object
// whose sqrt is the math module's, which the trace computes inline.
bool name_gives_sqrt(VM& vm, const Host& host, const Frame& frame, std::string_view name) {
  auto v = lookup_name(vm, host, frame, name);
  if (!v) return false;
  bool same = false;
  if (v->is_pyobj()) {
    ObjectTable* table = made_object_table();
    same = gives_math_sqrt(table ? table->peek(v->index()) : nullptr);
  }
  release_owned_value(*v, vm.struct_registry.get());
  return same;
}

// Whether the scope name holds exactly `word`.
bool name_holds(VM& vm, const Host& host, const Frame& frame, std::string_view name, std::uint64_t word) {
  constexpr std::string_view kSqrt = ".sqrt";
  if (word == 0 && name.ends_with(kSqrt)) return name_gives_sqrt(vm, host, frame, name.substr(0, name.size() - kSqrt.size()));
  auto v = lookup_name(vm, host, frame, name);
  if (!v) return false;
  const bool same = v->bits == word;
  release_owned_value(*v, vm.struct_registry.get());
  return same;
}

bool name_holds_int(VM& vm, const Host& host, const Frame& frame, std::string_view name, std::int64_t n) {
  auto v = lookup_name(vm, host, frame, name);
  if (!v) return false;
  const bool same = v->is_int() && v->as_int() == n;
  release_owned_value(*v, vm.struct_registry.get());
  return same;
}

// Whether the frame's local may be handed to the compiled code as the trace
// requires.
bool local_fits(CompiledLoop::Need need, Value v) {
  const bool number = v.is_int() || v.is_bool() || v.is_nil() || v.is_float();
  switch (need) {
    case CompiledLoop::kFunction: case CompiledLoop::kUntouched: return true;
    // An integer slot comes back as an Int: a Bool or nil would change.
    case CompiledLoop::kInt: return v.is_int();
    case CompiledLoop::kFloat: return v.is_float();
    case CompiledLoop::kList: return exact_list(v) != nullptr;
    case CompiledLoop::kAnyNumber: break;
  }
  return number;
}

// Runs the compiled `loop` at `offset` on the frame's locals: nothing when
// its entry tests did not hold, else the code's answer.
HostResult<std::optional<std::uint64_t>> run_compiled_loop(VM& vm, Frame& frame, const Host& host,
                                                           const FoundLoop& found, bool& progressed,
                                                           std::uint64_t& work) {
  progressed = false;
  work = 0;
  const CompiledLoop* loop = found.loop.get();
  for (const auto& in : loop->scope_inputs)
    if (!name_holds_int(vm, host, frame, in.name, in.value)) return kGoOn;
  for (const auto& g : loop->name_guards)
    if (!name_holds(vm, host, frame, g.name, g.value)) return kGoOn;
  const std::size_t nlocals = frame.locals.size();
  for (const auto& f : loop->function_slots)
    if (f.slot >= nlocals || frame.locals[f.slot].bits != f.value) return kGoOn;
  // Where the interpreter may be sent back to must be instructions of the
  // running code (a trace from the cache says so itself).
  for (std::uint64_t r : loop->resume_offsets)
    if (!frame.code || r >= frame.code->bytecode.size()) return kGoOn;

  // The words the code runs on, and those it was given, to find what it
  // changed: the state's own arrays (held alive by `found`); nothing below
  // runs another compiled loop of this VM before the changes are taken.
  // Only the trace's slots are tested, filled and taken back.
  std::vector<std::uint64_t>& values = found.state->loop_values;
  std::vector<std::uint64_t>& given = found.state->loop_values_before;
  std::size_t size = loop->max_slot ? *loop->max_slot + 1 : 0;
  for (const auto& in : loop->scope_inputs) size = std::max<std::size_t>(size, in.slot + 1);
  for (const auto& [slot, fn] : loop->callees) size = std::max<std::size_t>(size, slot + 1);
  if (values.size() < size) values.resize(size);
  // The compiled functions the code calls, each in its word (they live as
  // long as the state, which `found` holds).
  for (const auto& [slot, fn] : loop->callees) values[slot] = reinterpret_cast<std::uintptr_t>(fn);
  const Value* locals = frame.locals.data();
  for (const auto& e : loop->entry_slots) {
    if (e.slot >= nlocals) {
      values[e.slot] = 0;
      continue;
    }
    const Value v = locals[e.slot];
    if (e.need == CompiledLoop::kList) {
      // A list slot holds the list object itself (its handle in the local
      // keeps it alive); the code never changes the word.
      PyObject* list = exact_list(v);
      if (!list) return kGoOn;
      values[e.slot] = reinterpret_cast<std::uintptr_t>(list);
    } else {
      if (!local_fits(e.need, v)) return kGoOn;
      values[e.slot] = v.bits;
    }
  }
  // Inputs are read by the trace as Int words.
  for (const auto& in : loop->scope_inputs) values[in.slot] = Value::int47(in.value).bits;
  given.resize(loop->entry_slots.size());
  for (std::size_t k = 0; k < loop->entry_slots.size(); ++k) given[k] = values[loop->entry_slots[k].slot];

  std::uint64_t result = 0;
  {
    std::lock_guard<std::mutex> held(vm.jit_mutex());
    // The state may have gone while the names were looked up (its code
    // stays alive with `found`, but is not run then).
    if (vm.jit_state != found.state) return kGoOn;
    brisel_loop_heads = 0;
    result = loop->fn(values.data(), 0);
    // Weighed by the trace's length: a long turn saves more.
    work = brisel_loop_heads * loop->op_count;
  }
  let_other_threads_run(vm);

  StructRegistry* registry = vm.struct_registry.get();
  std::vector<std::pair<const std::string*, Value>> stores;
  for (std::size_t k = 0; k < loop->entry_slots.size(); ++k) {
    const std::uint64_t s = loop->entry_slots[k].slot;
    if (values[s] != given[k]) progressed = true;
    if (s >= nlocals || values[s] == given[k]) continue;
    Value v = Value::from_bits(values[s]);
    if (!v.is_float() && !v.is_int() && !v.is_bool() && !v.is_nil() && !v.is_symbol()) v = Value::from_bits(brisel::value::kCanaryWord);
    release_owned_value(frame.locals[s], registry);
    frame.locals[s] = v;
    // Scope names the trace stored: their slots are locals, written here;
    // the scope takes the new value as StoreScope gives it.
    for (const auto& st : loop->scope_stores)
      if (st.slot == s) stores.emplace_back(&st.name, v);
  }
  for (const auto& [name, v] : stores) {
    auto stored = store_scope_names(vm, host, frame, *name, v);
    if (!stored) return unexpected(std::move(stored.error()));
  }
  return std::optional<std::uint64_t>(result);
}

// Where a run that left at an inner loop's check point goes on: that
// loop's head (the locals are as they were there).
std::optional<std::uint64_t> inner_resume(const CompiledLoop& loop, std::uint64_t result) {
  const std::uint64_t k = brisel::value::kNoValue - result;
  if (k == 0 || k > loop.resume_offsets.size()) return std::nullopt;
  return loop.resume_offsets[k - 1];
}

// The blocks the turn opened before an inner loop's head at `resume` (from
// the loop's own head at `head`), which the compiled code did not: opened
// as their PushBlock does, so that the interpreter's PopBlocks close them.
// Blocks nest with the instructions, so the ones still open at `resume`
// are the PushBlocks not closed again before it.
void open_turn_blocks(VM& vm, Frame& frame, const Host& host, std::uint64_t head, std::uint64_t resume) {
  const CodeObject& code = *frame.code;
  std::vector<std::uint32_t> open;
  std::vector<std::uint32_t> open_at;
  for (std::uint64_t at = head; at < resume && at < code.bytecode.size(); ++at) {
    const Instruction ins = code.bytecode[at];
    if (ins.opcode == brisel::vm::VMOpCode::PushBlock) {
      open.push_back(ins.arg);
      open_at.push_back(static_cast<std::uint32_t>(at));
    } else if (ins.opcode == brisel::vm::VMOpCode::PopBlock && !open.empty()) {
      open.pop_back();
      open_at.pop_back();
    }
  }
  for (std::size_t k = 0; k < open.size(); ++k) {
    const std::uint32_t arg = open[k];
    const std::uint64_t start = brisel::vm::push_block_first_slot(arg);
    if (start > frame.locals.size()) continue;
    push_block(frame, start, brisel::vm::push_block_module_level(arg) ? LoopBlock::kNoLoopHead : open_at[k]);
    if (brisel::vm::push_block_module_level(arg)) {
      std::vector<std::string> defined;
      for (std::uint64_t i = start; i < code.varnames.size(); ++i) {
        const std::string& name = code.varnames[i];
        if (vm.vm_globals.find(name) != vm.vm_globals.end() || host.has_global(name)) defined.push_back(name);
      }
      vm.block_globals.push_back(std::move(defined));
    }
  }
}

// A run's result as where the frame goes on: an inner loop's head, with
// the blocks open there opened, or nothing.
std::optional<std::uint64_t> resume_inner(VM& vm, Frame& frame, const Host& host, const CompiledLoop& loop,
                                          std::uint64_t head, std::uint64_t result) {
  std::optional<std::uint64_t> resume = inner_resume(loop, result);
  if (resume) open_turn_blocks(vm, frame, host, head, *resume);
  return resume;
}

// Whether the open recording takes the running frame's instructions: not
// those of a frame the recorded one called.
bool records_frame(const VM& vm) {
  return vm.recording_base_frames == 0 || vm.frames.size() == vm.recording_base_frames;
}

// Whether the open recording is that of the loop at `offset` of the running
// frame (a function recording, or a callee's loop at the same offset, is
// not).
bool records_loop(const VM& vm, std::uint64_t offset) {
  return vm.trace_recording && !vm.traced_function && vm.recording_loop_start == offset && records_frame(vm);
}

// The code id of the recorded loop's code becomes the current one again:
// the loops of the functions the turn called have made theirs current, and
// the recording's end settles, compiles and marks the loop under it.
void recorded_code_again(VM& vm) {
  if (vm.hot_loop_detector) set_code_id(vm, vm.hot_loop_detector->recording_code_id);
}

void start_loop_recording(VM& vm, const Frame& frame, std::uint64_t start) {
  if (vm.hot_loop_detector) vm.hot_loop_detector->recording_code_id = vm.hot_loop_detector->code_id;
  vm.trace_recorder->start_loop(start, frame.locals.size());
  if (frame.code) vm.trace_recorder->loop_body = code_summary(*frame.code);
  std::vector<std::uint8_t>& began = vm.trace_recorder->began_locals;
  began.assign(frame.locals.size(), TraceRecorder::kBeganOther);
  for (std::size_t k = 0; k < frame.locals.size(); ++k) {
    const Value v = frame.locals[k];
    if (v.is_int()) began[k] = TraceRecorder::kBeganInt;
    else if (v.is_float()) began[k] = TraceRecorder::kBeganFloat;
  }
  begin_recording(vm);
  vm.recording_loop_start = start;
}

}  // namespace

namespace {

// The kind of the mark of the loop at `head`, or kNoMark for a mark of
// another VM (or none).
constexpr std::uint32_t kNoMark = 4;
std::uint32_t mark_kind(const HotLoopDetector& d, const CodeObject& code, std::uint64_t head) {
  const std::atomic<std::uint64_t>* m = jit_mark_at(code, head);
  const std::uint64_t w = m ? m->load(std::memory_order_relaxed) : 0;
  return m && static_cast<std::uint32_t>(w >> 32) == d.stamp ? loop_marks::kind_of(w) : kNoMark;
}

}  // namespace

void watch_range_turns(const VM& vm, const CodeObject& code, std::uint64_t head) {
  const HotLoopDetector* d = vm.hot_loop_detector.get();
  if (!d) return;
  if (mark_kind(*d, code, head) != loop_marks::kSettled) {
    code.jit_watches_ranges = true;
    return;
  }
  if (!code.jit_watches_ranges || code.bytecode.size() > kWatchScanLimit) return;
  // The loop that kept the watch the last time is asked first.
  const auto blocks = [&](std::size_t i) {
    return i != head && i < code.bytecode.size() && code.bytecode[i].opcode == brisel::vm::VMOpCode::ForRangeInt &&
           mark_kind(*d, code, i) == loop_marks::kSlow;
  };
  if (code.jit_watch_blocker && blocks(code.jit_watch_blocker - 1)) return;
  for (std::size_t i = 0; i < code.bytecode.size(); ++i) {
    if (!blocks(i)) continue;
    code.jit_watch_blocker = static_cast<std::uint32_t>(i + 1);
    return;
  }
  code.jit_watches_ranges = false;
}

__attribute__((noinline)) bool jit_turn_passes_outlined(const VM& vm, const CodeObject& code, std::uint64_t head,
                                                        bool turn) {
  // The common case first: a settled loop in code no for-range loop watches
  // (its mark read once).
  if (const HotLoopDetector* d = vm.hot_loop_detector.get(); d && !code.jit_watches_ranges) {
    if (const std::atomic<std::uint64_t>* m = jit_mark_at(code, head)) {
      const std::uint64_t w = m->load(std::memory_order_relaxed);
      if (static_cast<std::uint32_t>(w >> 32) == d->stamp && loop_marks::kind_of(w) == loop_marks::kSettled) return true;
    }
  }
  const bool passes = jit_turn_passes(vm, code, head, turn);
  watch_range_turns(vm, code, head);
  return passes;
}

void settle_loop(VM& vm, std::uint64_t offset) {
  recorded_code_again(vm);
  settle(vm, offset);
}

void leave_loop_recording(VM& vm) {
  recorded_code_again(vm);
  abandon_recording(vm);
  if (vm.hot_loop_detector) vm.hot_loop_detector->settled_loops.erase({vm.hot_loop_detector->code_id, vm.recording_loop_start});
  unhot(vm, vm.recording_loop_start);
}

void drop_loop_recording(VM& vm) {
  constexpr std::uint32_t kMaxDropped = 8;
  recorded_code_again(vm);
  HotLoopDetector* d = vm.hot_loop_detector.get();
  if (d && ++d->dropped_recordings[{d->code_id, vm.recording_loop_start}] >= kMaxDropped) {
    // Its recording's end settles it (stop), and it stays so.
    if (vm.trace_enabled)
      jit_line(fmt::format("Loop at {} left its recorded turn {} times, left to the interpreter", vm.recording_loop_start,
                           kMaxDropped));
    abandon_recording(vm);
    return;
  }
  leave_loop_recording(vm);
}

bool retry_loop_recording(VM& vm) {
  // Enough for a loop whose first turns leave their inner loop at once (the
  // rim points of an escape-time loop), few enough that a loop which always
  // does costs little.
  constexpr std::uint32_t kMaxRetries = 64;
  TraceRecorder* rec = vm.trace_recorder.get();
  if (!rec || !vm.hot_loop_detector) return false;
  recorded_code_again(vm);
  std::uint32_t& tries = rec->early_break_retries[{vm.hot_loop_detector->code_id, vm.recording_loop_start}];
  if (tries >= kMaxRetries) return false;
  ++tries;
  leave_loop_recording(vm);
  return true;
}

void set_code_id(VM& vm, std::uint64_t code_id) {
  // The JIT state takes it whenever the lock is taken for it (state_of).
  if (vm.hot_loop_detector) vm.hot_loop_detector->code_id = code_id;
}

LoopHookResult jit_while_back_edge(VM& vm, Frame& frame, const Host& host, std::uint64_t index, std::uint64_t target) {
  if (!frame.code || !vm.trace_recorder) return std::optional<std::uint64_t>(target);
  set_code_id(vm, frame.code->code_id());
  if (!vm.trace_recording && settled_here(vm, frame, target, index)) return std::optional<std::uint64_t>(target);
  if (FoundLoop loop = vm.trace_recording ? FoundLoop{} : compiled_loop(vm, target)) {
    bool progressed = false;
    std::uint64_t work = 0;
    BRISEL_TRY(ran, run_compiled_loop(vm, frame, host, loop, progressed, work));
    if (ran) {
      const std::optional<std::uint64_t> resume = resume_inner(vm, frame, host, *loop.loop, target, *ran);
      account_run(vm, frame, target, *ran == brisel::value::kNoValue || resume, progressed, work, index);
      if (vm.trace_enabled && resume)
        jit_line(fmt::format("Executed compiled trace for while loop at {} (resumed at {})", target, *resume));
      else if (vm.trace_enabled)
        jit_line(fmt::format("Executed compiled trace for while loop at {}", target));
      return std::optional<std::uint64_t>(resume.value_or(target));
    }
  }
  if (vm.trace_recording) {
    if (records_loop(vm, target)) finish_loop_trace(vm, index, "while");
    return std::optional<std::uint64_t>(target);
  }
  try_warm_start(vm, frame, target, "while");
  if (!record_loop_iteration(vm, *frame.code, target)) return std::optional<std::uint64_t>(target);
  if (warm_start_loop(vm, frame, target)) {
    if (vm.trace_enabled) jit_line(fmt::format("While loop at offset {} compiled from cache", target));
    return std::optional<std::uint64_t>(target);
  }
  // The loop's instructions run from its head to its closing jump.
  vm.trace_recorder->loop_header = target;
  vm.trace_recorder->loop_exit = index + 1;
  start_loop_recording(vm, frame, target);
  if (vm.trace_enabled) jit_line(fmt::format("Started tracing while loop at offset {}", target));
  return std::optional<std::uint64_t>(target);
}

LoopHookResult jit_for_range_turn(VM& vm, Frame& frame, const Host& host, std::uint64_t index, std::uint32_t arg) {
  if (!frame.code || !vm.trace_recorder) return kGoOn;
  set_code_id(vm, frame.code->code_id());
  // The frame may go on in the hot loop: its later turns come to this hook
  // while the loop is not settled.
  frame.code->jit_watches_ranges = true;
  const std::uint64_t exit = index + (arg & 0x7FFF);
  if (vm.trace_recording) {
    if (records_loop(vm, index)) finish_loop_trace(vm, index, "for-range");
    else if (!records_frame(vm)) {}  // a frame the recorded one called
    else if (vm.traced_function) vm.trace_recorder->record_opcode(kForRangeIntOp, arg, true, index);
    else vm.trace_recorder->record_inner_range_head(arg, true, index);
    return kGoOn;
  }
  if (settled_here(vm, frame, index)) return kGoOn;
  if (vm.skip_compiled_once == index) {
    // The turn a compiled run handed back (its range test ends the loop,
    // or a guard failed): the loop is compiled, so there is nothing to
    // count, record or load.
    vm.skip_compiled_once.reset();
    return kGoOn;
  }
  if (FoundLoop loop = compiled_loop(vm, index)) {
    bool progressed = false;
    std::uint64_t work = 0;
    BRISEL_TRY(ran, run_compiled_loop(vm, frame, host, loop, progressed, work));
    if (ran) {
      const std::optional<std::uint64_t> resume = resume_inner(vm, frame, host, *loop.loop, index, *ran);
      const bool guard_failed = *ran == brisel::value::kNoValue || resume;
      account_run(vm, frame, index, guard_failed, progressed, work);
      if (vm.trace_enabled && resume)
        jit_line(fmt::format("Executed compiled trace for loop at {} (guard_failed=true, resumed at {})", index, *resume));
      else if (vm.trace_enabled)
        jit_line(fmt::format("Executed compiled trace for loop at {} (guard_failed={})", index, guard_failed));
      if (resume) return resume;
      if (!guard_failed) return std::optional<std::uint64_t>(exit);
      vm.skip_compiled_once = index;
      return std::optional<std::uint64_t>(index);
    }
  }
  if (auto p = std::find(vm.pending_loop_starts.begin(), vm.pending_loop_starts.end(), index);
      p != vm.pending_loop_starts.end()) {
    vm.pending_loop_starts.erase(p);
    start_loop_recording(vm, frame, index);
    vm.trace_recorder->loop_header = index;
    vm.trace_recorder->loop_exit = exit;
    vm.trace_recorder->record_opcode(kForRangeIntOp, arg, true, index);
    if (vm.trace_enabled) jit_line(fmt::format("Starting trace at {} (bounds: {} - {})", index, index, exit));
    return kGoOn;
  }
  try_warm_start(vm, frame, index, "for-range");
  if (record_loop_iteration(vm, *frame.code, index)) {
    if (warm_start_loop(vm, frame, index)) {
      if (vm.trace_enabled) jit_line(fmt::format("ForRange loop at {} compiled from cache", index));
    } else {
      // Each loop waits for its own next turn, which may come after others
      // became hot (a loop of one turn waits for its next entry).
      vm.pending_loop_starts.push_back(index);
      if (vm.trace_enabled) jit_line(fmt::format("Hot loop detected at {}, will trace next iteration", index));
    }
  }
  return kGoOn;
}

void jit_for_range_exit(VM& vm, std::uint64_t index, std::uint32_t arg) {
  if (!vm.trace_recording || !vm.trace_recorder) return;
  if (!records_loop(vm, index)) {
    // A loop inside the recorded one; in a recorded function, a loop the
    // trace passes by as it did; a frame the recorded one called records
    // nothing.
    if (!vm.traced_function && records_frame(vm)) vm.trace_recorder->record_inner_range_head(arg, false, index);
    return;
  }
  recorded_code_again(vm);
  vm.trace_recorder->record_opcode(kForRangeIntOp, arg, true, index);
  std::optional<Trace> trace = vm.trace_recorder->finish();
  vm.trace_recording = false;
  vm.recording_scope_frame = nullptr;
  if (trace) compile_loop_trace(vm, std::move(*trace), "for-range");
  else settle(vm, index);
}

void jit_for_range_step(VM& vm, std::uint64_t index, std::uint32_t arg) {
  (void)index;
  TraceRecorder* rec = vm.trace_recorder.get();
  if (!rec || !records_loop(vm, arg & 0xFFFF)) return;
  // The instruction hook has recorded the step and the LoopBack.
  if (!rec->current || rec->current->ops.empty()) return;
  recorded_code_again(vm);
  std::optional<Trace> trace = rec->finish();
  vm.trace_recording = false;
  vm.recording_scope_frame = nullptr;
  if (trace) compile_loop_trace(vm, std::move(*trace), "for-range-step");
  else settle(vm, arg & 0xFFFF);
}

}  // namespace brisel::kiln::vm
