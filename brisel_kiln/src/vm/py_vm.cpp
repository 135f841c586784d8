#include "brisel_kiln/src/vm/py_vm.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/jit/jit_state.h"
#include "brisel_core/src/vm/code_check.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/py_closure_scope.h"
#include "brisel_kiln/src/vm/host/python_host.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"
#include "brisel_kiln/src/vm/jit/jit_switches.h"
#include "brisel_kiln/src/vm/py_interop/code_from_py.h"
#include "brisel_kiln/src/vm/unified_compiler/unified_compiler.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/memory_reserve.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"

namespace brisel::kiln::vm {
namespace py_vm_detail {

using brisel::vm::opcode_name;

// The native state of a VM object. The VM record cannot move (frames and
// tables point into it), so it lives behind a pointer.
//
// `set_context` stores the context twice: in the VM record, where the
// Python-backed host of each run reads it, and in `copy_back`, which
// `execute` reads to copy the VM's globals into the context's `globals`
// after a successful run.
struct VmObject {
  std::unique_ptr<VM> vm = std::make_unique<VM>();
  PyObject* copy_back = nullptr;  // owned, may be null

  VmObject() = default;
  VmObject(VmObject&& o) noexcept : vm(std::move(o.vm)), copy_back(std::exchange(o.copy_back, nullptr)) {}
  VmObject& operator=(VmObject&&) = delete;
  ~VmObject() { bind::release_object(copy_back); }
};

// Publishes the VM's four tables (functions, structs, symbols, enums) to the
// thread for its lifetime and puts the caller's four back at the end; the
// thread's other slots are left alone. `publish` again after a run, which
// restores part of the caller's pointers when it ends.
class TableLease {
 public:
  explicit TableLease(VM& vm) : vm_(vm), saved_(current_tables()) { publish(); }
  ~TableLease() {
    CurrentTables& t = current_tables();
    t.functions = saved_.functions;
    t.structs = saved_.structs;
    t.symbols = saved_.symbols;
    t.enums = saved_.enums;
  }
  TableLease(const TableLease&) = delete;
  TableLease& operator=(const TableLease&) = delete;

  void publish() {
    CurrentTables& t = current_tables();
    t.functions = vm_.function_table.get();
    t.structs = vm_.struct_registry.get();
    t.symbols = &vm_.symbol_table;
    t.enums = vm_.enum_registry.get();
  }

 private:
  VM& vm_;
  CurrentTables saved_;
};

// A function table exists before anything is converted against the VM's
// tables, so functions met in arguments and constants have a place.
void ensure_function_table(VM& vm) {
  if (!vm.function_table) vm.function_table = std::make_shared<FunctionTable>();
}

// One run with the Python-backed host over the VM's context: the host lives
// for this run only. The last-error record is replaced by a failure that
// records one and survives everything else, so a failed run's record stays
// until it is taken. The thread's four table pointers are the caller's
// again afterwards.
RunResult run_python_hosted(VM& vm, SharedCode code, std::vector<Value> args, SharedScope closure) {
  std::unique_ptr<PyContextHost> made = make_py_context_host(vm.context);
  if (!made) {
    release_owned_values(args, vm.struct_registry.get());
    return brisel::unexpected(runtime_error_from_pyerr());
  }
  const Host host = as_host(made.release());
  TableLease restore(vm);
  take_memory_reserve();
  std::optional<LastErrorContext> kept = std::exchange(vm.last_error, std::nullopt);
  RunResult r = run_standalone(vm, std::move(code), args, host, std::move(closure));
  if (!vm.last_error) vm.last_error = std::move(kept);
  host.release();
  return r;
}

// The result of a run as a Python object while the VM's tables are
// published; the result's reference is released.
PyObject* result_to_py(VM& vm, Value result) {
  TableLease lease(vm);
  PyObject* out = value_to_py(result);
  release_owned_value(result, vm.struct_registry.get());
  return out;
}

PyObject* raise_run_error(VMError e) {
  vm_error_to_pyerr(std::move(e));
  return nullptr;
}

// Runs a hand-built code object without arguments.
PyObject* run_fixed(VM& vm, SharedCode code) {
  RunResult r = run_python_hosted(vm, std::move(code), {}, nullptr);
  if (!r) return raise_run_error(std::move(r.error()));
  return result_to_py(vm, *r);
}

// ---- construction and runs ------------------------------------------------

extern const bind::ClassSpec vm_spec;
bind::TypeCell vm_cell;

const bind::Signature new_sig("VM.__new__", "()");
PyObject* vm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  return bind::new_instance(type, vm_spec, VmObject{});
}

// Copies every global the VM holds into `context.globals` by item
// assignment. A context without a readable `globals` gets nothing; the
// first failing assignment is the error (false with it set).
bool copy_globals_back(VM& vm, PyObject* context) {
  PyObject* globals = PyObject_GetAttrString(context, "globals");
  if (!globals) {
    PyErr_Clear();
    return true;
  }
  bool ok = true;
  for (const auto& [name, v] : vm.vm_globals) {
    PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    PyObject* obj = key ? value_to_py(v) : nullptr;
    ok = obj && PyObject_SetItem(globals, key, obj) == 0;
    Py_XDECREF(obj);
    Py_XDECREF(key);
    if (!ok) break;
  }
  Py_DECREF(globals);
  return ok;
}

const bind::Signature execute_sig("VM.execute", "(code, args=None, kwargs=None, closure_scope=None)");
PyObject* vm_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(execute_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  PyObject* positional = a.get(1, Py_None);
  if (positional != Py_None && !PyTuple_Check(positional)) {
    return bind::raise_type_mismatch(positional, "PyTuple", "args");
  }
  // Keywords are checked and not bound: this road passes positional
  // arguments only.
  PyObject* keywords = a.get(2, Py_None);
  if (keywords != Py_None && !PyDict_Check(keywords)) return bind::raise_type_mismatch(keywords, "PyDict", "kwargs");
  PyObject* closure_obj = a.get(3, Py_None);

  VM& vm = *s->vm;
  ensure_function_table(vm);
  TableLease lease(vm);
  SharedCode code = code_object_from_py(a[0]);
  if (!code) return nullptr;
  std::vector<Value> argv;
  if (positional != Py_None) {
    const Py_ssize_t n = PyTuple_GET_SIZE(positional);
    argv.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::optional<Value> v = value_from_py(PyTuple_GET_ITEM(positional, i));
      if (!v) {
        release_owned_values(argv, vm.struct_registry.get());
        return nullptr;
      }
      argv.push_back(*v);
    }
  }
  // A closure scope that does not convert is dropped: the run goes on
  // without one.
  SharedScope closure;
  if (closure_obj != Py_None) {
    closure = py_scope_to_native(closure_obj);
    if (!closure) PyErr_Clear();
  }

  RunResult r = run_python_hosted(vm, std::move(code), std::move(argv), std::move(closure));
  if (!r) return raise_run_error(std::move(r.error()));
  const Value result = *r;
  lease.publish();
  if (s->copy_back && !copy_globals_back(vm, s->copy_back)) {
    release_owned_value(result, vm.struct_registry.get());
    return nullptr;
  }
  PyObject* out = value_to_py(result);
  release_owned_value(result, vm.struct_registry.get());
  return out;
}

const bind::Signature compile_and_run_sig("VM.compile_and_run", "(ir_node)");
PyObject* vm_compile_and_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(compile_and_run_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  SharedCode code;
  {
    UnifiedCompiler compiler;
    code = compiler.compile_module(CompileInput::python(a[0]));
  }
  if (!code) return nullptr;
  VM& vm = *s->vm;
  ensure_function_table(vm);
  RunResult r = run_python_hosted(vm, std::move(code), {}, nullptr);
  if (!r) return raise_run_error(std::move(r.error()));
  return result_to_py(vm, *r);
}

// The hand-made programs convert their constants and results with the VM's
// tables published, as execute does: symbols and functions among them then
// mean what they mean on this VM.
const bind::Signature execute_simple_sig("VM.execute_simple", "(bytecode, constants)");
PyObject* vm_execute_simple(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(execute_simple_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  if (!bind::expect_tuple(a[0], "bytecode") || !bind::expect_tuple(a[1], "constants")) return nullptr;
  VM& vm = *s->vm;
  ensure_function_table(vm);
  SharedCode code;
  {
    TableLease lease(vm);
    CodeObject c;
    c.name = "simple";
    if (!bytecode_from_tuple(a[0], c) || !constants_from_tuple(a[1], c)) return nullptr;
    code = share_outside_code(std::move(c));
  }
  if (!code) return nullptr;
  return run_fixed(vm, std::move(code));
}

// sum(range(iterations)) as a counting loop over two locals.
SharedCode bench_add_code(std::int64_t iterations) {
  using Op = VMOpCode;
  CodeObject c;
  c.name = "bench_add";
  c.nlocals = 2;
  c.constants = {Value::int47(0), Value::int47(0), Value::int47(iterations), Value::int47(1)};
  c.bytecode = {
      {Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::LoadConst, 1},  {Op::StoreLocal, 1}, {Op::LoadLocal, 0},
      {Op::LoadConst, 2}, {Op::Lt, 0},         {Op::JumpIfFalse, 17}, {Op::LoadLocal, 1}, {Op::LoadLocal, 0},
      {Op::Add, 0},       {Op::StoreLocal, 1}, {Op::LoadLocal, 0},  {Op::LoadConst, 3},  {Op::Add, 0},
      {Op::StoreLocal, 0}, {Op::Jump, 4},      {Op::LoadLocal, 1},  {Op::Halt, 0},
  };
  return share_outside_code(std::move(c));
}

const bind::Signature benchmark_add_sig("VM.benchmark_add", "(iterations)");
PyObject* vm_benchmark_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(benchmark_add_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  auto iterations = bind::to_i64(a[0], "iterations");
  if (!iterations) return nullptr;
  SharedCode code = bench_add_code(*iterations);
  if (!code) return nullptr;
  ensure_function_table(*s->vm);
  return run_fixed(*s->vm, std::move(code));
}

const bind::Signature set_context_sig("VM.set_context", "(context)");
PyObject* vm_set_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_context_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  PyObject* old_host_slot = std::exchange(s->vm->context, Py_NewRef(a[0]));
  PyObject* old_copy_back = std::exchange(s->copy_back, Py_NewRef(a[0]));
  // The old context's finaliser may use this VM again: drop it unborrowed.
  s.reset();
  Py_XDECREF(old_host_slot);
  Py_XDECREF(old_copy_back);
  Py_RETURN_NONE;
}

const bind::Signature set_source_sig("VM.set_source", "(source, filename)");
PyObject* vm_set_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_source_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  std::optional<std::string> source = bind::to_byte_string(a[0], "source");
  if (!source) return nullptr;
  auto filename = bind::to_str(a[1], "filename");
  if (!filename) return nullptr;
  s->vm->source_text = std::move(*source);
  s->vm->source_name = std::string(*filename);
  Py_RETURN_NONE;
}

PyObject* text_to_py(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Adds key -> value (a new reference, may be null) to `dict`.
bool put(PyObject* dict, const char* key, PyObject* value) {
  const int rc = value ? PyDict_SetItemString(dict, key, value) : -1;
  Py_XDECREF(value);
  return rc == 0;
}

PyObject* call_stack_to_py(const std::vector<CallInfo>& calls) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const CallInfo& c : calls) {
    PyObject* item = Py_BuildValue("(NI)", text_to_py(std::string(c.name)), static_cast<unsigned>(c.start_byte));
    if (!bind::append_new(list, item)) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

PyObject* vm_get_last_error_context(PyObject* self, PyObject*) {
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  std::optional<LastErrorContext> rec = std::exchange(s->vm->last_error, std::nullopt);
  if (!rec) Py_RETURN_NONE;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  if (!put(dict, "error_type", text_to_py(rec->error_type)) || !put(dict, "message", text_to_py(rec->message)) ||
      !put(dict, "start_byte", PyLong_FromUnsignedLong(rec->start_byte)) ||
      !put(dict, "call_stack", call_stack_to_py(rec->call_stack))) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

// ---- instruments ------------------------------------------------------------

// The one argument of a switch or setter, converted by `Convert` and
// written by `apply` under the exclusive borrow.
template <class T, std::optional<T> (*Convert)(PyObject*, const char*), void (*apply)(VM&, T)>
PyObject* set_one(const bind::Signature& sig, const char* arg, PyObject* self, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(sig, args, nargs, kwnames, a)) return nullptr;
  auto value = Convert(a[0], arg);
  if (!value) return nullptr;
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  apply(*s->vm, *value);
  Py_RETURN_NONE;
}

#define BRISEL_VM_SETTER(fn, sig_text, arg, T, convert, body)                                          \
  void fn##_apply(VM& vm, T value) body                                                                \
  const bind::Signature fn##_sig("VM." #fn, sig_text);                                                 \
  PyObject* vm_##fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {      \
    return set_one<T, convert, fn##_apply>(fn##_sig, arg, self, args, nargs, kwnames);                 \
  }

BRISEL_VM_SETTER(set_trace, "(enabled)", "enabled", bool, bind::to_bool, { vm.trace_enabled = value; })
BRISEL_VM_SETTER(set_profile, "(enabled)", "enabled", bool, bind::to_bool, { vm.profile_enabled = value; })
BRISEL_VM_SETTER(set_memory_limit, "(mb)", "mb", std::uint64_t, bind::to_u64, { vm.memory_limit = value << 20; })

// A debugger changes breakpoints while the run it debugs is paused in the
// debug callback, and that run holds the VM's exclusive borrow throughout.
// The loop reads the set only with the interpreter lock held, as these
// run, so they change it without a borrow of their own.
template <bool Add>
PyObject* change_debug_breakpoint(const bind::Signature& sig, PyObject* self, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(sig, args, nargs, kwnames, a)) return nullptr;
  auto start_byte = bind::to_u32(a[0], "start_byte");
  if (!start_byte) return nullptr;
  if (!bind::core_of(self).live) return bind::raise_not_live(self);
  VM& vm = *bind::state_of<VmObject>(self).vm;
  if constexpr (Add) vm.debug_breakpoints.insert(*start_byte);
  else vm.debug_breakpoints.erase(*start_byte);
  Py_RETURN_NONE;
}

const bind::Signature add_debug_breakpoint_sig("VM.add_debug_breakpoint", "(start_byte)");
PyObject* vm_add_debug_breakpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return change_debug_breakpoint<true>(add_debug_breakpoint_sig, self, args, nargs, kwnames);
}
const bind::Signature remove_debug_breakpoint_sig("VM.remove_debug_breakpoint", "(start_byte)");
PyObject* vm_remove_debug_breakpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return change_debug_breakpoint<false>(remove_debug_breakpoint_sig, self, args, nargs, kwnames);
}

PyObject* vm_get_profile_counts(PyObject* self, PyObject*) {
  auto s = bind::borrow<VmObject>(self);
  if (!s) return nullptr;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [op, count] : s->vm->profile_counts) {
    if (!brisel::vm::is_opcode_byte(op)) continue;
    const std::string_view name = opcode_name(static_cast<VMOpCode>(op));
    PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    PyObject* n = key ? PyLong_FromUnsignedLongLong(count) : nullptr;
    const int rc = n ? PyDict_SetItem(dict, key, n) : -1;
    Py_XDECREF(n);
    Py_XDECREF(key);
    if (rc < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

const bind::Signature set_debug_callback_sig("VM.set_debug_callback", "(callback)");
PyObject* vm_set_debug_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_debug_callback_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  PyObject* fresh = a[0] == Py_None ? nullptr : Py_NewRef(a[0]);
  PyObject* old = std::exchange(s->vm->debug_callback, fresh);
  s.reset();
  Py_XDECREF(old);
  Py_RETURN_NONE;
}

PyObject* vm_clear_debug_breakpoints(PyObject* self, PyObject*) {
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  s->vm->debug_breakpoints.clear();
  Py_RETURN_NONE;
}

// There is no compiler behind the JIT switch yet, so no JIT state is ever
// created and nothing is compiled.
PyObject* vm_enable_jit(PyObject* self, PyObject*) {
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  enable_jit(*s->vm, kDefaultHotThreshold);
  Py_RETURN_NONE;
}

BRISEL_VM_SETTER(enable_jit_with_threshold, "(threshold)", "threshold", std::uint32_t, bind::to_u32,
                 { enable_jit(vm, value); })

#undef BRISEL_VM_SETTER

PyObject* vm_disable_jit(PyObject* self, PyObject*) {
  auto s = bind::borrow_mut<VmObject>(self);
  if (!s) return nullptr;
  disable_jit(*s->vm);
  Py_RETURN_NONE;
}

PyObject* vm_is_jit_enabled(PyObject* self, PyObject*) {
  auto s = bind::borrow<VmObject>(self);
  if (!s) return nullptr;
  return PyBool_FromLong(s->vm->jit_enabled);
}

// The detector's counts, and the JIT state's compiled loops and cached
// traces (each read under the JIT mutex; a poisoned one counts as no state).
PyObject* vm_get_jit_stats(PyObject* self, PyObject*) {
  auto s = bind::borrow<VmObject>(self);
  if (!s) return nullptr;
  VM& vm = *s->vm;
  const HotLoopDetector* d = vm.hot_loop_detector.get();
  auto with_state = [&vm](auto read) -> std::optional<std::uint64_t> {
    std::lock_guard<std::mutex> held(vm.jit_mutex());
    if (vm.jit_lock_poisoned || !vm.jit_state) return std::nullopt;
    return read(*vm.jit_state);
  };
  auto loops = [](const brisel::jit::JitState& j) -> std::uint64_t { return j.loops.size(); };
  const std::optional<std::uint64_t> hot_extra = with_state(loops);
  const std::optional<std::uint64_t> compiled = with_state(loops);
  const std::optional<std::uint64_t> cached =
      with_state([](const brisel::jit::JitState& j) -> std::uint64_t { return brisel::jit::jit_cache_stats(j.cache_dir); });
  const std::uint64_t counts[] = {
      d ? d->counters.size() : 0,
      (d ? d->hot.size() : 0) + hot_extra.value_or(0),
      d ? d->tracing.size() : 0,
      compiled ? *compiled : (d ? d->compiled.size() : 0),
      cached.value_or(0),
  };
  const char* const keys[] = {"total_loops_tracked", "hot_loops", "tracing_loops", "compiled_loops", "cached_traces"};
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (!put(dict, keys[i], PyLong_FromUnsignedLongLong(counts[i]))) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

const bind::ClassItem vm_items[] = {
    bind::method("set_context", vm_set_context, set_context_sig, "Set the execution context."),
    bind::method("set_trace", vm_set_trace, set_trace_sig, "Enable/disable execution tracing."),
    bind::method("set_profile", vm_set_profile, set_profile_sig, "Enable/disable profiling."),
    bind::method("set_source", vm_set_source, set_source_sig, "Set source code and filename for error reporting."),
    bind::method("get_last_error_context", vm_get_last_error_context,
                 "Get the last error context (if any).\n\n"
                 "Returns a dict with keys: error_type, message, start_byte, call_stack\n"
                 "or None if no error context is available."),
    bind::method("set_memory_limit", vm_set_memory_limit, set_memory_limit_sig,
                 "Set memory limit in MB (0 = disabled).\n\n"
                 "The limit is stored only: no run compares its memory use with it."),
    bind::method("enable_jit", vm_enable_jit,
                 "Enable JIT compilation.\n\n"
                 "Restarts hot-loop counting with threshold 100; hot loops and functions\n"
                 "are then recorded and compiled."),
    bind::method("enable_jit_with_threshold", vm_enable_jit_with_threshold, enable_jit_with_threshold_sig,
                 "Enable JIT compilation with custom threshold.\n\n"
                 "Restarts hot-loop counting with that threshold; hot loops and functions\n"
                 "are then recorded and compiled."),
    bind::method("disable_jit", vm_disable_jit,
                 "Disable JIT compilation.\n\n"
                 "Resets hot-loop counting to threshold 100, drops an open recording and\n"
                 "everything compiled."),
    bind::method("is_jit_enabled", vm_is_jit_enabled, "Check if JIT is enabled."),
    bind::method("get_jit_stats", vm_get_jit_stats,
                 "Get JIT statistics.\n\n"
                 "Keys: total_loops_tracked, hot_loops, tracing_loops, compiled_loops,\n"
                 "cached_traces. compiled_loops counts the compiled loop traces and\n"
                 "cached_traces the files of the persistent trace cache (0 without JIT)."),
    bind::method("get_profile_counts", vm_get_profile_counts, "Get profile counts."),
    bind::method("set_debug_callback", vm_set_debug_callback, set_debug_callback_sig,
                 "Set the debug callback (called at breakpoints and step events)."),
    bind::method("add_debug_breakpoint", vm_add_debug_breakpoint, add_debug_breakpoint_sig,
                 "Add a debug breakpoint at a source byte offset."),
    bind::method("remove_debug_breakpoint", vm_remove_debug_breakpoint, remove_debug_breakpoint_sig,
                 "Remove a debug breakpoint at a source byte offset."),
    bind::method("clear_debug_breakpoints", vm_clear_debug_breakpoints, "Clear all debug breakpoints."),
    bind::method("execute", vm_execute, execute_sig,
                 "Execute a code object.\n\n"
                 "Runs `code` with the context's globals; `args` (a tuple) are its\n"
                 "positional arguments, `kwargs` (a dict) is checked and not bound. After a\n"
                 "successful run the VM's globals are copied into `context.globals`."),
    bind::method("compile_and_run", vm_compile_and_run, compile_and_run_sig,
                 "Compile IR to bytecode and execute in one step."),
    bind::method("execute_simple", vm_execute_simple, execute_simple_sig,
                 "Execute simple bytecode for testing."),
    bind::method("benchmark_add", vm_benchmark_add, benchmark_add_sig, "Benchmark: run simple arithmetic loop."),
    bind::slot(Py_tp_new, vm_new),
};

const bind::ClassSpec vm_spec = {
    .name = "VM",
    .constructor = &new_sig,
    .doc = "Python-exposed VM.",
    .layout = bind::layout_of<VmObject>(),
    .declared_items = vm_items,
};

}  // namespace py_vm_detail

PyTypeObject* type_object_VM() { return bind::get_type_object(py_vm_detail::vm_cell, py_vm_detail::vm_spec); }

}  // namespace brisel::kiln::vm
