#include "brisel_kiln/src/vm/frame/vm.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/frame/hot_code.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace vm_detail {

std::atomic<std::uint64_t> registry_id_counter{1};

// The live VMs, for renew_builtin_reads (never freed: a VM may end after
// static destruction has begun).
std::mutex& live_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<VM*>& live_vms() {
  static auto* v = new std::vector<VM*>;
  return *v;
}

}  // namespace vm_detail

std::uint64_t next_struct_registry_id() {
  return vm_detail::registry_id_counter.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t next_globals_stamp() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {
// The table a call site reads where it is to find no entry: its storage
// is real (an entry's address past it is formed from a pointer, not null).
const FunctionTable* no_entries() {
  static const FunctionTable* const table = [] {
    auto* t = new FunctionTable();
    t->entries.reserve(1);
    return t;
  }();
  return table;
}
}  // namespace

FunctionTableSlot::FunctionTableSlot() : calls_(no_entries()), fused_calls_(no_entries()) {
  by_opcode_.fill(no_entries());
}

void FunctionTableSlot::refresh() {
  calls_ = table_ ? table_.get() : no_entries();
  fused_calls_ = jit_ ? no_entries() : calls_;
  by_opcode_[static_cast<std::uint8_t>(brisel::vm::VMOpCode::Call)] = fused_calls_;
  by_opcode_[static_cast<std::uint8_t>(JitHotOp::CallPassed)] = calls_;
}

VM::VM()
    : globals_stamp(next_globals_stamp()),
      builtins_epoch(next_globals_stamp()),
      struct_registry_id(next_struct_registry_id()),
      interrupt_flag(std::make_shared<std::atomic<bool>>(false)) {
  std::lock_guard<std::mutex> lock(vm_detail::live_mutex());
  vm_detail::live_vms().push_back(this);
}

std::vector<std::pair<std::shared_ptr<StructRegistry>, bool>> vm_struct_registries() {
  std::lock_guard<std::mutex> lock(vm_detail::live_mutex());
  std::vector<std::pair<std::shared_ptr<StructRegistry>, bool>> out;
  for (VM* vm : vm_detail::live_vms()) {
    if (vm->struct_registry) out.emplace_back(vm->struct_registry, !vm->frames.empty());
  }
  return out;
}

void renew_builtin_reads() {
  std::lock_guard<std::mutex> lock(vm_detail::live_mutex());
  for (VM* vm : vm_detail::live_vms()) vm->renew_builtins_epoch();
}

VM::~VM() {
  {
    std::lock_guard<std::mutex> lock(vm_detail::live_mutex());
    auto& live = vm_detail::live_vms();
    live.erase(std::find(live.begin(), live.end(), this));
  }
  StructRegistry* registry = struct_registry.get();
  frames.clear(registry);
  for (const auto& [name, v] : vm_globals) release_owned_value(v, registry);
  vm_globals.clear();
  release_str_growth(str_growth);
  // Faces made under this VM's tables convert their words with them: they
  // detach while the tables stand.
  if (const StructRegistryOps* ops = struct_registry_ops(); registry && ops && ops->vm_gone) {
    ops->vm_gone(*registry, tables());
  }
  // The frames hold no values any more; the struct
  // registry and tables go with the remaining members.
  for (PyObject* obj : {context, iter_fn, operator_module, contains_fn, cached_set, nd_topos, debug_callback})
    bind::release_object(obj);
  for (PyObject* fn : operator_fns) bind::release_object(fn);
}

bool VM::reset_for_reuse() {
  if (!frames.idle()) return false;
  StructRegistry* registry = struct_registry.get();
  // ---- JIT recording ----
  // Most calls leave most of this as they found it: a container is
  // emptied only when it holds something (an empty hash map's clear still
  // writes its whole bucket array).
  trace_recorder.reset();
  pending_loop_starts.clear();
  skip_compiled_once.reset();
  // ---- tables ----
  if (!vm_globals.empty()) {
    for (const auto& [name, v] : vm_globals) release_owned_value(v, registry);
    vm_globals.clear();
    globals_stamp = next_globals_stamp();
  }
  renew_builtins_epoch();
  builtins_map = nullptr;
  capture_code.reset();
  capture_stamp = 0;
  capture_global_prefix = 0;
  refresh_positions.clear();
  refresh_present.clear();
  refresh_code = nullptr;
  refresh_stamp = 0;
  refresh_count = 0;
  globals_writes = 0;
  refresh_writes = 0;
  deferred_host = nullptr;
  deferred_globals = nullptr;
  deferred_positions.clear();
  deferred_spare.clear();
  deferred_replaced.clear();
  deferred_marks.clear();
  release_str_growth(str_growth);
  function_table.set_jit(false);
  function_table = nullptr;
  struct_registry.reset();
  struct_registry_id = next_struct_registry_id();
  deferred_fork = nullptr;
  trait_registry.reset();
  // enum_registry and symbol_table: see reset_for_reuse in vm.h.
  block_globals.clear();
  nd_calls.clear();
  // ---- run records ----
  call_stack.clear();
  if (std::string_view(source_name) != "<input>") source_name = "<input>";
  source_text.reset();
  last_error.reset();
  traced_function.reset();
  pending_trace_function.reset();
  // ---- debugging and profiling ----
  pause_latch = 0;
  last_pause_start_byte = 0;
  if (!profile_counts.empty()) profile_counts.clear();
  hot_loop_detector.reset();
  if (!debug_breakpoints.empty()) debug_breakpoints.clear();
  step_depth = 0;
  step_mode = 0;
  if (!struct_type_index.pristine()) struct_type_index = StructTypeIndex();
  if (!enum_type_index.empty()) enum_type_index.clear();
  // Whoever was handed the flag (to interrupt the last run) keeps it; the
  // next run gets a flag of its own.
  if (interrupt_flag.use_count() == 1) interrupt_flag->store(false, std::memory_order_relaxed);
  else interrupt_flag = std::make_shared<std::atomic<bool>>(false);
  if (!warm_started_loops.empty()) warm_started_loops.clear();
  // ---- Python references ----
  for (PyObject** obj : {&context, &iter_fn, &operator_module, &contains_fn, &cached_set, &nd_topos, &debug_callback})
    if (*obj) bind::release_object(std::exchange(*obj, nullptr));
  for (PyObject*& fn : operator_fns)
    if (fn) bind::release_object(std::exchange(fn, nullptr));
  // ---- JIT state ----
  jit_lock_poisoned = false;
  jit_state.reset();
  recording_loop_start = 0;
  traced_return_depth = 0;
  recording_call_depth = 0;
  recording_base_frames = 0;
  recording_scope_frame = nullptr;
  recording_scope_index = 0;
  recording_scope_name = nullptr;
  traced_returns_float = false;
  // ---- limits and switches ----
  memory_limit = kDefaultMemoryLimit;
  instruction_count = 0;
  current_start_byte = 0;
  trace_enabled = false;
  profile_enabled = false;
  jit_enabled = false;
  trace_recording = false;
  return true;
}

CurrentTables VM::tables() {
  CurrentTables t;
  t.functions = function_table.get();
  t.symbols = &symbol_table;
  t.enums = enum_registry.get();
  t.traits = trait_registry.get();
  t.structs = struct_registry.get();
  t.struct_types = &struct_type_index;
  t.struct_types_of = t.structs;
  return t;
}

std::mutex& VM::jit_mutex() {
  if (!jit_lock) jit_lock = std::make_unique<std::mutex>();
  return *jit_lock;
}

void materialize_pending_calls(VM& vm, std::size_t above) {
  const std::size_t end = vm.frames.size() - above;
  std::size_t first = end;
  while (first > 1 && vm.frames[first - 1].call_entry_pending) --first;
  for (std::size_t i = first; i < end; ++i) {
    Frame& f = vm.frames[i];
    // The caller waits at the call, which ran hot: its line is the one the
    // call would have written. Its place was in resume_at while the mark
    // stood (Frame::ip).
    Frame& caller = vm.frames[i - 1];
    caller.settle_resume();
    const CodeObject* code = caller.code.get();
    const std::uint32_t line = caller.ip >= 1 && caller.ip <= code->hot_lines.size() ? code->hot_lines[caller.ip - 1] : 0;
    vm.call_stack.push(f.code ? f.code->call_name() : std::string_view(), line);
    f.call_entry_pending = false;
  }
}

void record_last_error(VM& vm, const VMError& error) {
  materialize_calls(vm);
  std::optional<LastErrorContext> rec;
  if (const LastErrorContext* origin = error.origin(); origin && !origin->call_stack.empty()) {
    // Failed in a function that Python code called: below this run's calls,
    // the called function (entered at the current instruction) and the calls
    // it made, and the place where it failed.
    std::vector<CallInfo> calls = vm.call_stack.entries();
    const std::size_t first = calls.size();
    calls.insert(calls.end(), origin->call_stack.begin(), origin->call_stack.end());
    calls[first].start_byte = vm.current_start_byte;
    rec = last_error_for(error, origin->start_byte, calls);
  } else {
    rec = last_error_for(error, vm.current_start_byte, vm.call_stack.entries());
  }
  if (rec) vm.last_error = std::move(*rec);
}

}  // namespace brisel::kiln::vm
