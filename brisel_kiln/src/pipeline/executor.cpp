#include "brisel_kiln/src/pipeline/executor.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "brisel_tools/src/sourcemap.h"
#include "brisel_kiln/src/bind/object.h"
#include "brisel_kiln/src/pipeline/handover.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/memory_reserve.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/frame/deferred_globals.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/host/install_builtins.h"
#include "brisel_kiln/src/vm/jit/jit_switches.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::pipeline {

PipelineExecutor::PipelineExecutor() = default;

namespace {

// The globals of a finished pipeline can stay shared by the closure scopes
// of its functions, and those scopes by the VMFunctions of struct methods
// that the globals themselves hold (a type, its method, the method's scope,
// the globals): a cycle through native shares that the cycle collector
// cannot see, which kept every definition of the program alive for good.
//
// The map may be drained when nothing but that cycle can reach it: every
// share of the map is a scope of the pipeline's function table; every share
// of those scopes and of the table is the table's own or a VMFunction found
// from the map; and each struct type and VMFunction found from the map has
// no reference but those the walk counted (from the map's slots, whose
// handles all belong to the VM, and from the objects found). Walking only
// those two kinds keeps the walk within the program's definitions; a share
// or reference the walk cannot explain keeps the map as it is, so a proxy,
// a function or a type that escaped still sees every global.
bool expandable(PyObject* obj) {
  return obj && (vm::is_vmfunction_instance(obj) || vm::is_struct_type(obj));
}

bool globals_unreachable_after(const vm::VM& vm, const std::shared_ptr<vm::Globals>& globals) {
  if (!vm.frames.idle() || globals->is_borrowed() || !vm.function_table) return false;
  const vm::FunctionTable& table = *vm.function_table;
  // The scopes whose parent is the map, each with the entries that hold it.
  std::unordered_map<const vm::NativeClosureScope*, long> scopes;
  for (const vm::FunctionEntry& e : table.entries) {
    if (!e.closure) continue;
    const vm::ParentScope& parent = e.closure->parent();
    if (parent.kind() == vm::ParentScope::Kind::Globals && parent.standalone_globals() == globals) {
      ++scopes[e.closure.get()];
    }
  }
  if (globals.use_count() != 1 + static_cast<long>(scopes.size())) return false;
  for (const auto& [scope, holders] : scopes) {
    // A VMFunction's walk visits the objects its scope captured once for
    // each VMFunction of the scope, which would count them more than once.
    for (const auto& [name, v] : scope->captured()) {
      if (v.is_pyobj()) return false;
    }
  }
  // The handles the VM holds, per slot: the map's and the VM's own globals'.
  std::unordered_map<std::uint32_t, std::uint32_t> handles;
  const auto size = globals->size();
  if (!size) return false;
  for (std::size_t i = 0; i < *size; ++i) {
    const Value v = globals->value_at(i);
    if (v.is_pyobj()) ++handles[v.index()];
  }
  for (const auto& [name, v] : vm.vm_globals) {
    if (v.is_pyobj()) ++handles[v.index()];
  }
  std::unordered_map<PyObject*, Py_ssize_t> counted;
  std::vector<PyObject*> pending;
  vm::ObjectTable& objects = vm::object_table();
  for (const auto& [handle, held] : handles) {
    PyObject* obj = objects.peek(handle);
    if (!expandable(obj)) continue;
    // Another holder of the slot reaches the object as the map does.
    if (objects.handle_count(handle) != held) return false;
    auto [it, fresh] = counted.try_emplace(obj, 0);
    ++it->second;
    if (fresh) pending.push_back(obj);
  }
  // The struct registry's types hold their methods too; when the VM alone
  // holds the registry, those references are the VM's.
  if (vm.struct_registry) {
    if (vm.struct_registry.use_count() != 1) return false;
    for (const vm::StructType& t : vm.struct_registry->types) {
      for (const vm::MethodMap* methods : {&t.methods, &t.static_methods}) {
        for (const auto& [name, fn] : methods->entries()) {
          if (!expandable(fn)) continue;
          auto [it, fresh] = counted.try_emplace(fn, 0);
          ++it->second;
          if (fresh) pending.push_back(fn);
        }
      }
    }
  }
  struct Walk {
    std::unordered_map<PyObject*, Py_ssize_t>* counted;
    std::vector<PyObject*>* pending;
  } walk{&counted, &pending};
  const visitproc count = [](PyObject* child, void* arg) -> int {
    if (!expandable(child)) return 0;
    auto* w = static_cast<Walk*>(arg);
    auto [it, fresh] = w->counted->try_emplace(child, 0);
    ++it->second;
    if (fresh) w->pending->push_back(child);
    return 0;
  };
  std::unordered_map<const void*, long> found;  // VMFunctions per table or scope they share
  while (!pending.empty()) {
    PyObject* obj = pending.back();
    pending.pop_back();
    const traverseproc traverse = Py_TYPE(obj)->tp_traverse;
    if (!traverse || traverse(obj, count, &walk) != 0) return false;
    vm::VmFunctionShares shares;
    if (vm::is_vmfunction_instance(obj)) {
      // A cache's reference is no way to the function.
      vm::forget_method_entry(obj);
      if (!vm::vmfunction_shares(obj, shares)) return false;
      // Only the scopes above have been looked into.
      if (shares.closure && !scopes.contains(shares.closure)) return false;
      if (shares.table) ++found[shares.table];
      if (shares.closure) ++found[shares.closure];
    }
  }
  for (const auto& [obj, refs] : counted) {
    if (Py_REFCNT(obj) != refs) return false;
  }
  if (vm.function_table.use_count() != 1 + found[&table]) return false;
  for (const vm::FunctionEntry& e : table.entries) {
    if (!e.closure) continue;
    auto it = scopes.find(e.closure.get());
    if (it == scopes.end()) continue;
    if (e.closure.use_count() != it->second + found[it->first]) return false;
  }
  return true;
}

}  // namespace

PipelineExecutor::~PipelineExecutor() {
  vm::CurrentTables& t = vm::current_tables();
  if (t.functions && t.functions == vm.function_table.get()) t.functions = nullptr;
  if (t.structs && t.structs == vm.struct_registry.get()) t.structs = nullptr;
  if (t.struct_types == &vm.struct_type_index) {
    t.struct_types = nullptr;
    t.struct_types_of = nullptr;
  }
  if (t.symbols == &vm.symbol_table) t.symbols = nullptr;
  if (t.enums && t.enums == vm.enum_registry.get()) t.enums = nullptr;
  // Struct handles among the globals belong to this VM's registry: when the
  // host holds the last share, release them there while it still exists. A
  // proxy that shares the map keeps it, values and all.
  if (host && host->globals &&
      (host->globals.use_count() == 1 || globals_unreachable_after(vm, host->globals))) {
    vm::drain_globals(*host->globals, vm.struct_registry.get());
  }
  host.reset();
}

vm::CurrentTables PipelineExecutor::tables() {
  vm::CurrentTables t = vm::current_tables();
  t.functions = vm.function_table.get();
  t.symbols = &vm.symbol_table;
  t.enums = vm.enum_registry.get();
  t.structs = vm.struct_registry.get();
  t.struct_types = &vm.struct_type_index;
  t.struct_types_of = t.structs;
  return t;
}

std::unique_ptr<PipelineExecutor> make_executor(bool jit_enabled, std::uint32_t jit_threshold) {
  auto ex = std::make_unique<PipelineExecutor>();
  ex->vm.struct_registry = vm::StructRegistry::create();
  ex->vm.struct_registry_id = ex->vm.struct_registry->id;
  ex->vm.enum_registry = std::make_shared<vm::EnumRegistry>();
  if (jit_enabled) vm::enable_jit(ex->vm, jit_threshold);
  return ex;
}

void set_jit(PipelineExecutor& ex, bool enabled, std::uint32_t threshold) {
  if (enabled) vm::enable_jit(ex.vm, threshold);
  else vm::disable_jit(ex.vm);
}

void set_source(PipelineExecutor& ex, std::string_view source, std::string_view file_name) {
  ex.source_record.emplace(std::string(source), std::string(file_name));
  ex.vm.source_text = std::string(source);
  ex.vm.source_name = std::string(file_name);
}

brisel::Result<void, std::string> init_host(PipelineExecutor& ex) {
  if (ex.host) return {};
  vm::remember_struct_registry(ex.vm.struct_registry_id, ex.vm.struct_registry);
  auto host = vm::install_builtins(nullptr, ex.vm.struct_registry_id);
  if (!host) return brisel::unexpected("Failed to initialize host: " + vm::take_python_error_text("RuntimeError: "));
  ex.host = std::move(host);
  return {};
}

brisel::Result<void, std::string> set_meta_file(PipelineExecutor& ex, std::string_view path) {
  BRISEL_TRY_VOID(init_host(ex));
  auto meta = ex.host->globals->get("META");
  if (!meta || !*meta) return {};
  const Value v = **meta;
  PyObject* obj = nullptr;
  {
    vm::PublishTables publish(ex.tables());
    obj = vm::value_to_py(v);
  }
  release_result(ex, v);
  std::string failure;
  if (!obj) {
    failure = vm::take_python_error_text("RuntimeError: META did not convert");
  } else {
    PyObject* text = PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!text || PyObject_SetAttrString(obj, "file", text) < 0) {
      failure = vm::take_python_error_text("RuntimeError: setting META.file failed");
    }
    Py_XDECREF(text);
    Py_DECREF(obj);
  }
  if (!failure.empty()) return brisel::unexpected("Failed to set META.file: " + failure);
  return {};
}

std::string render_run_error(const PipelineExecutor& ex, std::string message) {
  if (!ex.vm.last_error || !ex.source_record) return message;
  const std::uint32_t offset = ex.vm.last_error->start_byte;
  if (offset == 0 && message.find("parse") != std::string::npos) return message;
  brisel::tools::SourceMap map(ex.source_record->first, ex.source_record->second);
  message += '\n';
  message += map.get_snippet(offset, static_cast<std::uint64_t>(offset) + 1, 0);
  return message;
}

namespace {

// Between two top-level runs nothing of the VM runs: the slots of struct
// types that a later declaration of their name shadowed, and the function
// entries of methods whose objects went, are taken back. A run nested in
// another (its tables handed over afterwards) or inside a VM function
// called from Python (a fork of the registry alive) keeps everything.
void reclaim_between_runs(PipelineExecutor& ex, const vm::FunctionTable* outer) {
  vm::VM& vm = ex.vm;
  if (outer || !vm.frames.idle()) return;
  if (vm.struct_registry && !vm.struct_registry->types.empty()) {
    std::vector<std::uint32_t> named;
    named.reserve(vm.struct_type_index.size());
    for (const auto& [obj, id] : vm.struct_type_index) named.push_back(id);
    vm.struct_registry->reclaim_shadowed_types(named);
  }
  if (vm.function_table && !vm.function_table->orphans.empty()) vm.function_table->release_orphans();
}

}  // namespace

brisel::Result<Value, std::string> run_on_vm(PipelineExecutor& ex, vm::SharedCode code) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  struct GilRelease {
    PyGILState_STATE state;
    ~GilRelease() { PyGILState_Release(state); }
  } gil_release{gil};

  if (auto made = init_host(ex); !made) return brisel::unexpected(std::move(made.error()));
  vm::take_memory_reserve();
  vm::FunctionTable* outer = enclosing_function_table();
  reclaim_between_runs(ex, outer);
  vm::set_current_globals(ex.host->globals);
  vm::RunResult result = [&] {
    vm::GlobalsDeferral deferral(ex.vm, ex.host.get(), ex.host->globals.get());
    return vm::run_standalone(ex.vm, std::move(code), {}, vm::as_host(ex.host.get()));
  }();
  hand_over_enums(ex);
  hand_over_functions(ex, outer);
  (void)vm::take_current_globals();
  if (!result) return brisel::unexpected(render_run_error(ex, result.error().display()));
  return *result;
}

Value normalize_result(Value v) {
  if (!v.is_pyobj()) return v;
  PyObject* obj = vm::value_to_py(v);
  if (!obj) {
    PyErr_Clear();
    return v;
  }
  auto back = vm::value_from_py(obj);
  bind::release_object(obj);
  if (!back) {
    PyErr_Clear();
    return v;
  }
  if (back->bits != v.bits) vm::value_release(v);
  return *back;
}

void release_result(PipelineExecutor& ex, Value v) {
  if (v.is_struct()) {
    if (ex.vm.struct_registry) vm::release_struct_handle(*ex.vm.struct_registry, v.index());
    return;
  }
  vm::value_release(v);
}

}  // namespace brisel::kiln::pipeline
