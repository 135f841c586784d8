#include "brisel_kiln/src/vm/jit/function_traces.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/jit/jit_state.h"
#include "brisel_core/src/jit/trace_recorder.h"
#include "brisel_core/src/value/word.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/hot_code.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"
#include "brisel_kiln/src/vm/jit/jit_diagnostics.h"
#include "brisel_kiln/src/vm/jit/recording.h"
#include "brisel_kiln/src/vm/ops/thread_switch.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

namespace {

using brisel::jit::CalleeConstant;
using brisel::jit::CalleeSummary;

// The function id of a code object ("fn_" and its hash), kept per code id
// so that a call does not hash the instructions again. The id also hashes
// the function's name and parameter count, which the code id does not:
// another function with the same body makes its own.
const std::string& function_id(VM& vm, const CodeObject& code) {
  struct Known {
    std::string name;
    std::uint64_t nargs = 0;
    std::string id;
  };
  thread_local std::unordered_map<std::uint64_t, Known> ids;
  (void)vm;
  Known& k = ids[code.code_id()];
  if (k.id.empty() || k.nargs != code.nargs || k.name != code.name) k = Known{code.name, code.nargs, function_hash_id(code)};
  return k.id;
}

void register_if_pure(VM& vm, const std::string& id, const CodeObject& code) {
  if (!code.is_pure) return;
  std::lock_guard<std::mutex> held(vm.jit_mutex());
  if (vm.jit_state) vm.jit_state->register_pure_callee(id, code_summary(code));
}

// Whether a frame of the function runs: its code, or code of the same
// instructions under the same name (a copy). Not the name alone: every
// anonymous function has the same one, and a lambda called from another
// would be taken for a recursion that never ends.
bool frame_stack_runs_code_named(VM& vm, const CodeObject& code) {
  for (std::size_t i = 0; i < vm.frames.size(); ++i) {
    const Frame& f = vm.frames[i];
    if (!f.code) continue;
    if (f.code.get() == &code) return true;
    if (f.code->name == code.name && f.code->nargs == code.nargs && f.code->code_id() == code.code_id()) return true;
  }
  return false;
}

void start_function_trace(VM& vm, const std::string& id, const CodeObject& code, bool pending) {
  vm.trace_recorder->start_function(id, code.nlocals, code.nargs);
  vm.trace_recorder->function_body = code_summary(code);
  begin_recording(vm);
  vm.traced_function = id;
  vm.traced_returns_float = false;
  vm.traced_return_depth = vm.frames.size() + 2;
  if (vm.trace_enabled)
    jit_line(fmt::format("Started tracing function '{}' (params: {}) [{}]", code.name, code.nargs,
                         pending ? "pending \u2192 top-level" : "top-level"));
}

// The integer a scope name holds, looked up as LoadScope does.
std::optional<std::int64_t> lookup_int_name(VM& vm, const Host& host, const Frame& frame, std::string_view name) {
  std::optional<Value> v;
  if (frame.closure) v = frame.closure->lookup_native(name);
  if (!v) {
    if (auto it = vm.vm_globals.find(name); it != vm.vm_globals.end()) {
      if (!it->second.is_int()) return std::nullopt;
      return it->second.as_int();
    }
  }
  if (!v && frame.closure) v = frame.closure->resolve(name);
  if (!v) {
    auto found = host.get_global(name);
    if (!found || !*found) return std::nullopt;
    v = **found;
  }
  std::optional<std::int64_t> out;
  if (v->is_int()) out = v->as_int();
  release_owned_value(*v, vm.struct_registry.get());
  return out;
}

// The compiled function for `id` with the arguments: its result word, or
// nothing when it did not run or a guard failed.
// `names_from_caller`: the names the function read are looked up from the
// caller's frame (a VMFunction object's); a function value reads them from
// its own closure, so its compiled code runs only when it read none.
std::optional<std::uint64_t> call_compiled(VM& vm, const Host& host, const Frame& caller, const std::string& id,
                                           const CodeObject& code, std::span<const Value> args,
                                           bool names_from_caller = true) {
  std::lock_guard<std::mutex> held(vm.jit_mutex());
  if (!vm.jit_state) return std::nullopt;
  auto it = vm.jit_state->functions.find(id);
  if (it == vm.jit_state->functions.end()) return std::nullopt;
  const brisel::jit::CompiledFunction& f = it->second;
  if (!names_from_caller && !f.guards.empty()) return std::nullopt;
  std::vector<std::uint64_t> values(std::max<std::uint64_t>(code.nlocals, f.max_slot + 1), 0);
  for (std::size_t i = 0; i < args.size() && i < values.size(); ++i) values[i] = args[i].bits;
  for (const auto& g : f.guards) {
    auto n = lookup_int_name(vm, host, caller, g.name);
    if (!n || *n != g.value) return std::nullopt;
    if (g.slot < values.size()) values[g.slot] = Value::int47(*n).bits;
  }
  const std::uint64_t r = f.code(values.data(), 0);
  if (r == brisel::value::kNoValue) {
    if (vm.trace_enabled) jit_line(fmt::format("Guard failure in compiled function {}, falling back to interpreter", id));
    return std::nullopt;
  }
  if (vm.trace_enabled) jit_line(fmt::format("Called compiled function: {}, result_raw = {:#x}", id, r));
  const Value v = Value::from_bits(r);
  const bool plain = v.is_float() || v.is_int() || v.is_bool() || v.is_nil() || v.is_symbol();
  return plain ? r : brisel::value::kCanaryWord;
}

// A call of a function value, counted while the function may still become
// hot: no id when the value has no code.
struct FunctionValueCall {
  const CodeObject* code = nullptr;
  const std::string* id = nullptr;
  bool became_hot = false;
  HotLoopDetector::FunctionValue* entry = nullptr;
};

FunctionValueCall count_function_value(VM& vm, Value callee) {
  const FunctionTable* table = vm.function_table.get();
  if (!table || callee.index() >= table->entries.size() || !table->entries[callee.index()].code) return {};
  const CodeObject& code = *table->entries[callee.index()].code;
  HotLoopDetector* detector = vm.hot_loop_detector.get();
  if (!detector) return {};
  // The code id leaves out the function's name and parameter count, which
  // its function id hashes: two functions with one body count apart.
  const std::uint64_t key =
      code.code_id() ^ (std::hash<std::string_view>{}(code.name) * 0x9E3779B97F4A7C15ull) ^ code.nargs;
  auto [it, fresh] = detector->function_values.try_emplace(key);
  HotLoopDetector::FunctionValue& f = it->second;
  if (fresh) {
    f.id = function_id(vm, code);
    f.name = code.name;
    f.nargs = code.nargs;
    register_if_pure(vm, f.id, code);
  } else if (f.nargs != code.nargs || f.name != code.name) {
    return {};  // a clash of keys: that function goes uncounted
  }
  const bool became_hot = !f.hot && detector->record_call(f.id);
  f.hot = f.hot || became_hot || detector->is_compiled(f.id);
  if (f.hot) {
    // Every function value of a hot function (the closures one definition
    // made share its count) is passed with one test from now on; one that
    // waits for a call from outside it, or has compiled code for those, is
    // passed at the calls from its own frame.
    auto& flags = detector->hot_function_indexes;
    if (callee.index() >= flags.size()) flags.resize(callee.index() + 1, 0);
    flags[callee.index()] = detector->compiled_recursive.contains(f.id) || f.nested_tries > 0
                                ? HotLoopDetector::kCompiledCall
                            : f.pending                                ? HotLoopDetector::kOutsideCall
                                                                       : HotLoopDetector::kPassCall;
  }
  return {&code, &f.id, became_hot, &f};
}

}  // namespace

namespace {

// Whether `callee` is a handle of a VMFunction object, whose calls the
// general loop's hook counts and may run compiled; the calls of other
// Python callables (builtins) have nothing to do with the JIT.
// The type last found to be no VMFunction's is told again by one compare
// (a call site calls the same builtin or struct type again and again).
// Should a type of that address come to be a VMFunction's, its calls would
// only go uncounted: the hot loop makes them as any Python callable's.
bool is_vmfunction_handle(Value callee) {
  static std::atomic<PyTypeObject*> last_other{nullptr};
  ObjectTable* table = made_object_table();
  PyObject* obj = table ? table->peek(callee.index()) : nullptr;
  if (!obj) return false;
  if (Py_TYPE(obj) == last_other.load(std::memory_order_relaxed)) return false;
  if (is_vmfunction_instance(obj)) return true;
  last_other.store(Py_TYPE(obj), std::memory_order_relaxed);
  return false;
}

// The hot form's Call at `site` of the running code, where the hook has
// nothing to do for its callee, becomes a CallPassed (hot_code.h): the hot
// loop makes its later calls without the hook. The detector keeps it, to
// make it a Call again when it goes.
void pass_call_site(VM& vm, const Instruction* site) {
  HotLoopDetector* d = vm.hot_loop_detector.get();
  if (!d || vm.frames.empty() || site->opcode != brisel::vm::VMOpCode::Call) return;
  const CodeObject* code = vm.frames.top().code.get();
  if (!code || site < code->hot_bytecode.data() || site >= code->hot_bytecode.data() + code->hot_bytecode.size())
    return;
  const_cast<Instruction*>(site)->opcode = static_cast<brisel::vm::VMOpCode>(JitHotOp::CallPassed);
  d->passed_sites.push_back(
      {vm.frames.top().code.shared(), static_cast<std::uint32_t>(site - code->hot_bytecode.data())});
}

// Whether the hot form's instruction `site` is one of the code of the
// function value `callee`: a call of it from its own code.
bool site_in_callee_code(const VM& vm, Value callee, const Instruction* site) {
  const FunctionTable* table = vm.function_table.get();
  if (!table || callee.index() >= table->entries.size()) return false;
  const CodeObject* code = table->entries[callee.index()].code.get();
  return code && site >= code->hot_bytecode.data() && site < code->hot_bytecode.data() + code->hot_bytecode.size();
}

}  // namespace

bool jit_count_function_value_call(VM& vm, Value callee, const Instruction* next) {
  const Instruction* const site = next - 1;
  if (callee.is_pyobj()) {
    if (is_vmfunction_handle(callee)) return false;
    pass_call_site(vm, site);
    return true;
  }
  if (!callee.is_vmfunc()) return false;
  if (!vm.trace_recorder) return true;
  if (const HotLoopDetector* d = vm.hot_loop_detector.get();
      d && callee.index() < d->hot_function_indexes.size() && d->hot_function_indexes[callee.index()]) {
    // The hot loop makes the calls of a hot function value itself; those of
    // one that waits for a call from outside it, or has compiled code for
    // those, go to the general loop's hook, but for the calls in its own
    // code (its recursion), which the hook has nothing to do for; those of
    // a recursive one with compiled code go to the hook from everywhere.
    const std::uint8_t flag = d->hot_function_indexes[callee.index()];
    if (flag == HotLoopDetector::kCompiledCall) return false;
    if (flag != HotLoopDetector::kPassCall && !site_in_callee_code(vm, callee, site)) return false;
    pass_call_site(vm, site);
    return true;
  }
  const FunctionValueCall c = count_function_value(vm, callee);
  // A function value that is to be recorded now: the general loop takes
  // the call, whose hook starts the recording (inside its own recursion
  // too: a recursion entered once, fib(32), would otherwise never meet a
  // call from outside it again).
  if (c.became_hot && !vm.trace_recording) {
    vm.pending_trace_function = *c.id;
    return false;
  }
  // One whose calls from outside it go to the general loop's hook (it has
  // compiled code for those): this call may be one.
  const HotLoopDetector* d = vm.hot_loop_detector.get();
  return !(c.entry && d && callee.index() < d->hot_function_indexes.size() &&
           d->hot_function_indexes[callee.index()] == HotLoopDetector::kOutsideCall && !c.entry->pending);
}

HostResult<bool> jit_call_hook(VM& vm, const Host& host, Frame& frame, std::uint32_t argc) {
  if (!vm.trace_recorder || frame.stack.size() <= argc) return false;
  Value* top = frame.stack.data() + frame.stack.size();
  const Value callee = top[-1 - static_cast<std::ptrdiff_t>(argc)];
  if (callee.is_vmfunc()) {
    const FunctionValueCall c = count_function_value(vm, callee);
    if (!c.id) return false;
    HotLoopDetector* detector = vm.hot_loop_detector.get();
    const bool own_frame_runs = frame_stack_runs_code_named(vm, *c.code);
    const bool handed_over = vm.pending_trace_function == *c.id;
    if (handed_over) vm.pending_trace_function.reset();
    // The hot loop counted the call that made it hot and handed it over.
    const bool became_hot = c.became_hot || handed_over;
    if (became_hot && vm.trace_enabled)
      jit_line(fmt::format("Function '{}' became hot (id: {})", c.code->name, *c.id));
    const std::span<const Value> args(top - argc, argc);
    bool all_int = true;
    for (const Value a : args) all_int = all_int && a.is_int();
    if (!all_int && own_frame_runs && detector->compiled_recursive.contains(*c.id)) {
      // Its recursion on other numbers than the recorded ones: interpreted
      // from now on, its own calls passed again.
      detector->compiled_recursive.erase(detector->compiled_recursive.find(*c.id));
      detector->hot_function_indexes.clear();
      return false;
    }
    if (all_int && !vm.trace_recording && detector->compiled_recursive.contains(*c.id)) {
      if (auto r = call_compiled(vm, host, frame, *c.id, *c.code, args, false)) {
        // A function value and Ints: nothing holds a reference.
        frame.stack.set_top(top - argc - 1);
        frame.stack.push_back(Value::from_bits(*r));
        return true;
      }
      // Its compiled code failed (or cannot run here): from now on the
      // function is interpreted, so that no call pays for a failing run.
      detector->compiled_recursive.erase(detector->compiled_recursive.find(*c.id));
      detector->hot_function_indexes.clear();
      return false;
    }
    // Its compiled code also runs where a loop trace calls it, and for every
    // call of a recursive one (from its own code too); here the call that
    // made it hot is recorded, from the function's entry to its return,
    // also inside its own recursion.
    if (!vm.trace_recording) {
      constexpr std::uint8_t kNestedTries = 4;
      if (c.entry->pending && !own_frame_runs) {
        c.entry->pending = false;
        detector->hot_function_indexes.clear();
        start_function_trace(vm, *c.id, *c.code, true);
      } else if (became_hot || c.entry->nested_tries > 0) {
        if (became_hot && own_frame_runs) c.entry->nested_tries = kNestedTries;
        if (c.entry->nested_tries > 0) {
          // Counted as it starts: a recording stopped at a fallback counts too.
          --c.entry->nested_tries;
          c.entry->nested_recording = true;
          detector->hot_function_indexes.clear();
        }
        start_function_trace(vm, *c.id, *c.code, false);
      }
    }
    return false;
  }
  if (!callee.is_pyobj() || !is_vmfunction_handle(callee)) return false;
  PyObject* obj = value_to_py(callee);
  if (!obj) {
    PyErr_Clear();
    return false;
  }
  // A VMFunction of another VM runs through its own call, not in a frame
  // here: a recording of it would never see its return.
  const bool is_function = is_vmfunction_instance(obj) && !vmfunction_is_foreign(obj);
  VmFunctionTarget target;
  if (is_function) target = vmfunction_target(obj);
  Py_DECREF(obj);
  if (!target.code) {
    PyErr_Clear();
    return false;
  }
  const CodeObject& code = *target.code;
  const std::string id = function_id(vm, code);
  register_if_pure(vm, id, code);
  HotLoopDetector* detector = vm.hot_loop_detector.get();
  if (!detector) return false;

  const std::span<const Value> args(top - argc, argc);
  bool all_int = true;
  for (const Value a : args) all_int = all_int && a.is_int();
  if (detector->is_compiled(id) && all_int) {
    if (auto r = call_compiled(vm, host, frame, id, code, args)) {
      // The arguments are Ints: only the callee's handle has a reference.
      frame.stack.set_top(top - argc - 1);
      release_owned_value(callee, vm.struct_registry.get());
      frame.stack.push_back(Value::from_bits(*r));
      let_other_threads_run(vm);
      return true;
    }
    return false;
  }
  const bool own_frame_runs = frame_stack_runs_code_named(vm, code);
  if (vm.pending_trace_function == id && !own_frame_runs && !vm.trace_recording) {
    start_function_trace(vm, id, code, true);
    vm.pending_trace_function.reset();
  }
  if (!detector->record_call(id)) return false;
  if (vm.trace_enabled) jit_line(fmt::format("Function '{}' became hot (id: {})", code.name, id));
  if (own_frame_runs) {
    if (!vm.trace_recording) {
      vm.pending_trace_function = id;
      if (vm.trace_enabled) jit_line("Function became hot during recursion, pending trace for next top-level call");
    }
  } else if (!vm.trace_recording) {
    start_function_trace(vm, id, code, false);
  }
  return false;
}

bool jit_return_ends_trace(const VM& vm) {
  return vm.trace_recording && vm.traced_function && vm.frames.size() + 1 == vm.traced_return_depth;
}

void jit_finish_function_trace(VM& vm) {
  std::optional<brisel::jit::Trace> trace = vm.trace_recorder ? vm.trace_recorder->finish() : std::nullopt;
  std::string name = vm.traced_function.value_or(std::string());
  vm.trace_recording = false;
  vm.traced_function.reset();
  vm.recording_unproved_frame = false;
  vm.recording_scope_frame = nullptr;
  HotLoopDetector* detector = vm.hot_loop_detector.get();
  HotLoopDetector::FunctionValue* value = nullptr;
  if (detector)
    for (auto& [key, f] : detector->function_values)
      if (f.id == name && std::exchange(f.nested_recording, false)) value = &f;
  const bool recursive = trace && std::any_of(trace->ops.begin(), trace->ops.end(), [](const brisel::jit::TraceOp& op) {
    return op.kind == brisel::jit::TraceOpKind::CallSelf || op.kind == brisel::jit::TraceOpKind::TailCallSelf;
  });
  if (value) {
    // A recording inside the recursion: one that made no recursive call
    // (a base case) is tried again at the next call, and the calls passed
    // meanwhile ask again.
    if (recursive) value->nested_tries = 0;
    detector->hot_function_indexes.clear();
    detector->restore_passed_sites();
    if (!recursive) {
      if (vm.trace_enabled && value->nested_tries > 0)
        jit_line("Function trace made no recursive call, recorded again at a later call");
      return;
    }
  }
  if (!trace || trace->ops.empty()) return;
  if (!brisel::jit::trace_compilable(*trace)) {
    if (vm.trace_enabled) jit_line("Function trace not compilable");
    return;
  }
  brisel::jit::mark_trace_tail_calls(trace->ops);
  if (vm.trace_enabled)
    jit_line(fmt::format("Function trace complete: {} ops, params: {}", trace->ops.size(), trace->param_count));
  std::lock_guard<std::mutex> held(vm.jit_mutex());
  if (!vm.jit_state) return;
  auto compiled = vm.jit_state->compile_function_trace(*trace, vm.traced_returns_float);
  if (!compiled) {
    if (vm.trace_enabled) jit_line(fmt::format("Function compilation failed: {}", compiled.error()));
    return;
  }
  if (vm.trace_enabled)
    jit_line(fmt::format("Function compiled successfully: {} (max_slot: {}, guards: {})", name, compiled->max_slot,
                         compiled->guards.size()));
  vm.jit_state->register_function(name, compiled->code, compiled->max_slot, std::move(compiled->guards), compiled->call);
  if (HotLoopDetector* d = detector) {
    d->mark_compiled(name);
    // The calls of a recursive function's values run its compiled code:
    // the recursion runs there whole, and the calls its interpreted frames
    // still make go there too (the call sites passed so far ask again).
    if (recursive) {
      d->compiled_recursive.emplace(name);
      d->hot_function_indexes.clear();
      d->restore_passed_sites();
    }
  }
}

}  // namespace brisel::kiln::vm
