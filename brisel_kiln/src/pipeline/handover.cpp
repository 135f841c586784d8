/*
 * Carries the results of a nested run into the VM that encloses it. run_on_vm asks for the outer
 * function table before the run, then hands over enums and afterwards functions, because the
 * function step makes the outer table current. Enums travel by name and get new symbol ids;
 * functions travel by position, each index growing by the length the outer table had. The Rebase
 * pass starts from the globals and corrects function references held inside Python objects and
 * struct instances, marking what it has visited so that shared objects shift once.
 */
#include "brisel_kiln/src/pipeline/handover.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/value/symbols.h"

namespace brisel::kiln::pipeline {
namespace handover_detail {

using SymbolRemap = std::unordered_map<std::uint32_t, std::uint32_t>;

// One pass of re-basing: the run's table (whose entries now also sit at
// `offset` and after in the outer table), the outer table, and what the
// pass has already walked, so that shared and cyclic objects move once.
struct Rebase {
  const vm::FunctionTable& own;
  const vm::FunctionTable& outer;
  std::uint32_t offset;
  vm::StructRegistry* registry;
  std::unordered_set<PyObject*> seen_objects;
  std::unordered_set<std::uint64_t> seen_structs;
  std::vector<PyObject*> pending;  // owned references still to walk

  ~Rebase() {
    for (PyObject* obj : pending) Py_DECREF(obj);
  }

  // Queues a new reference to `obj` unless it was walked already.
  void push(PyObject* obj) {
    // The mark is set when the object is queued, not when it is walked, so a list that contains
    // itself enters the stack once and the walk ends.
    if (obj && seen_objects.insert(obj).second) pending.push_back(Py_NewRef(obj));
  }

  // A VMFunction made from an entry of the run's table names the entry's
  // copy in the outer table from now on.
  void move_function_object(PyObject* fn) {
    // Functions that came from some other table fail names_entry and keep their origin. With
    // offset 40, entry 3 of the run's table becomes entry 43 of the outer one.
    std::optional<vm::VmFunctionOrigin> origin = vm::vmfunction_origin(fn);
    if (!origin || !own.names_entry(origin->table_id, origin->index)) return;
    const std::uint32_t index = origin->index + offset;
    if (!vm::set_vmfunction_origin(fn, {outer.owner_of(index), index})) PyErr_Clear();
  }

  void walk_struct_object(PyObject* obj) {
    std::vector<PyObject*> fields;
    {
      // The borrow lasts only while the fields are collected. It is given up before walk_struct
      // too, since that walk can come back to this same object.
      auto s = bind::borrow<vm::StructObjectState>(obj);
      if (!s) {
        PyErr_Clear();
        return;
      }
      // A face's words are its instance's.
      if (s->face && s->handle) {
        if (registry && s->registry().lock().get() == registry) {
          const std::uint32_t handle = *s->handle;
          s.reset();
          walk_struct(handle);
        }
        return;
      }
      fields = s->values();
    }
    for (PyObject* f : fields) push(f);
  }

  void walk_object(PyObject* obj) {
    if (vm::is_vmfunction_instance(obj)) return move_function_object(obj);
    if (vm::is_struct_object(obj)) return walk_struct_object(obj);
    // Containers are entered one level at a time through push. Of a dict only the values are
    // followed, and an object of another kind ends its branch.
    if (PyList_Check(obj)) {
      const Py_ssize_t n = PyList_GET_SIZE(obj);
      for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(obj); ++i) push(PyList_GET_ITEM(obj, i));
    } else if (PyTuple_Check(obj)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) push(PyTuple_GET_ITEM(obj, i));
    } else if (PyDict_Check(obj)) {
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(obj, &pos, &key, &value)) push(value);
    }
  }

  // Walks `root` and everything reachable from it, without recursion.
  void walk_from(PyObject* root) {
    // A struct face can lead from walk_object back into this function. Both calls share `pending`,
    // so the inner one empties it and the outer loop then simply stops.
    push(root);
    while (!pending.empty()) {
      PyObject* obj = pending.back();
      pending.pop_back();
      walk_object(obj);
      Py_DECREF(obj);
    }
  }

  void walk_struct(std::uint32_t handle) {
    if (!registry || !seen_structs.insert(handle).second) return;
    std::optional<vm::InstanceSnapshot> snap = registry->snapshot_instance(handle);
    if (!snap) return;
    // The snapshot is a copy, so a moved index is written to the live instance. That instance is
    // looked up again for each write and its length checked, as walking an earlier field may have
    // changed the registry.
    for (std::size_t i = 0; i < snap->fields.size(); ++i) {
      const Value v = snap->fields[i];
      if (v.is_vmfunc() && v.index() < own.entries.size()) {
        vm::StructInstance* live = registry->instance(handle);
        if (live && i < live->fields.size()) live->fields[i] = Value::vmfunc(v.index() + offset);
      } else if (v.is_pyobj()) {
        walk_handle(v.index());
      } else if (v.is_struct()) {
        walk_struct(v.index());
      }
    }
  }

  void walk_handle(std::uint32_t handle) {
    auto obj = vm::object_table().get(handle);
    if (!obj) return;
    walk_from(*obj);
    Py_DECREF(*obj);
  }

  // One value of the run's globals.
  void global(Value& v) {
    if (v.is_vmfunc()) {
      // The word kCanaryWord also tests as a function value but is no table index, so it must keep
      // its bits.
      if (v.bits != value::kCanaryWord) v = Value::vmfunc(v.index() + offset);
    } else if (v.is_pyobj()) {
      walk_handle(v.index());
    } else if (v.is_struct()) {
      walk_struct(v.index());
    }
  }
};

}  // namespace handover_detail

vm::FunctionTable* enclosing_function_table() {
  const vm::CurrentTables& t = vm::current_tables();
  // The depth decides, not the pointer: outside a run `functions` may still be set, yet nothing
  // encloses the new run.
  return t.depth > 0 ? t.functions : nullptr;
}

void hand_over_enums(PipelineExecutor& ex) {
  vm::CurrentTables& t = vm::current_tables();
  vm::EnumRegistry* own = ex.vm.enum_registry.get();
  if (!t.symbols || !t.enums || t.symbols == &ex.vm.symbol_table || !own || own->enums.empty()) return;
  if (t.enums == own) return;
  handover_detail::SymbolRemap remap;
  const std::size_t own_symbols = ex.vm.symbol_table.size();
  for (const vm::EnumType& e : own->enums) {
    std::vector<std::string> names;
    names.reserve(e.variants.size());
    for (const auto& [variant, symbol] : e.variants) {
      names.push_back(variant);
      if (symbol >= own_symbols) continue;
      const std::string* text = ex.vm.symbol_table.name(symbol);
      if (!text) continue;
      const std::uint32_t outer_id = t.symbols->intern(*text);
      // If a variant's symbol is 7 here and its name interns as 12 outside, the map gets 7 -> 12.
      // Ids that agree are left out, so an empty map means no value needs rewriting.
      if (outer_id != symbol) remap[symbol] = outer_id;
    }
    (void)vm::register_enum(*t.enums, e.name, names, *t.symbols);
  }
  if (remap.empty()) return;
  if (ex.host && ex.host->globals) {
    (void)ex.host->globals->rewrite_values([&remap](Value& v) {
      if (!v.is_symbol()) return;
      auto m = remap.find(v.index());
      if (m != remap.end()) v = Value::symbol(m->second);
    });
  }
  if (ex.vm.function_table) {
    // A scope must be remapped once only: with 7 -> 12 and 12 -> 15 in the map, a second pass
    // would turn the first pass's 12 into 15.
    std::unordered_set<const vm::NativeClosureScope*> done;  // entries may share a scope
    for (const vm::FunctionEntry& entry : ex.vm.function_table->entries) {
      if (entry.closure && done.insert(entry.closure.get()).second) entry.closure->remap_symbols(remap);
    }
  }
}

void hand_over_functions(PipelineExecutor& ex, vm::FunctionTable* outer) {
  vm::FunctionTable* own = ex.vm.function_table.get();
  if (!outer || !own || own->entries.empty() || outer == own) return;
  // Taken before anything is appended, as this length is the distance by which each index moves.
  const auto offset = static_cast<std::uint32_t>(outer->entries.size());
  outer->entries.reserve(outer->entries.size() + own->entries.size());
  ++outer->version;
  std::unordered_set<const vm::NativeClosureScope*> moved;  // entries may share a scope
  for (const vm::FunctionEntry& entry : own->entries) {
    // With offset 0 the old indexes are already right. Otherwise a scope shared by two entries is
    // shifted for the first one only, or its functions would move twice.
    if (offset != 0 && entry.closure && moved.insert(entry.closure.get()).second) {
      entry.closure->rebase_functions(offset);
    }
    outer->entries.push_back(entry.copy());
    // Words and objects of the run name it from now on, found by no walk
    // of the outer VM's roots.
    outer->entries.back().pinned = true;
    outer->entries.back().objects = 0;
  }
  if (offset != 0 && ex.host && ex.host->globals) {
    // This runs after the copies are in place, because move_function_object asks the outer table
    // who owns the new index.
    handover_detail::Rebase pass{*own, *outer, offset, ex.vm.struct_registry.get(), {}, {}, {}};
    (void)ex.host->globals->rewrite_values([&pass](Value& v) { pass.global(v); });
  }
  vm::current_tables().functions = outer;
}

}  // namespace brisel::kiln::pipeline
