#include "brisel_kiln/src/vm/host/nd_worker_batch.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "brisel_kiln/src/freeze/vm_values.h"
#include "brisel_kiln/src/nd/worker_process.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/host/vm_host.h"

namespace brisel::kiln::vm {
namespace nd_worker_batch_detail {

using freeze::FrozenValue;

// The frozen form of an element (a Python object), or none.
std::optional<FrozenValue> freeze_element(PyObject* element) {
  auto v = value_from_py(element);
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto f = freeze::freeze_vm_value(*v);
  release_owned_value(*v);
  return f;
}

// Whether `v` is a function running `code`: a function's closure holds its
// own name (for its recursion), which has no frozen form and is no state.
bool is_function_itself(Value v, const CodeObject* code) {
  if (!v.is_vmfunc() && !v.is_pyobj()) return false;
  PyObject* obj = value_to_py(v);
  bool same = false;
  if (obj && is_vmfunction_instance(obj)) same = vmfunction_target(obj).code.get() == code;
  Py_XDECREF(obj);
  PyErr_Clear();
  return same;
}

// Whether `v` is a struct type of the program (its Python object).
bool names_struct_type(Value v) {
  if (!v.is_pyobj()) return false;
  PyObject* obj = value_to_py(v);
  const bool type = obj && is_struct_type(obj);
  Py_XDECREF(obj);
  PyErr_Clear();
  return type;
}

// Whether a program function has the name of a Python builtin (a worker
// would see the builtin).
bool shadows_builtin(const std::vector<std::pair<std::string, Value>>& globals) {
  PyObject* builtins = PyImport_ImportModule("builtins");
  if (!builtins) {
    PyErr_Clear();
    return false;
  }
  bool found = false;
  for (const auto& [name, v] : globals) {
    if (found) break;
    bool is_function = v.is_vmfunc();
    if (!is_function && v.is_pyobj()) {
      PyObject* obj = value_to_py(v);
      is_function = obj && is_vmfunction_instance(obj);
      Py_XDECREF(obj);
      PyErr_Clear();
    }
    if (!is_function) continue;
    const int has = PyObject_HasAttrStringWithError(builtins, name.c_str());
    if (has < 0) PyErr_Clear();
    found = has > 0;
  }
  Py_DECREF(builtins);
  return found;
}

// Every struct type of the thread's registry, or none when one cannot be
// shipped.
std::optional<std::vector<nd::StructDef>> struct_definitions() {
  const StructRegistry* registry = current_tables().structs;
  if (!registry) return std::nullopt;
  // In declaration order (a reused slot holds a newer type than the
  // slots after it), so that the worker's newest type of a name is ours;
  // emptied slots hold none.
  std::vector<const StructType*> declared;
  for (const StructType& t : registry->types) {
    if (!t.name.empty()) declared.push_back(&t);
  }
  std::sort(declared.begin(), declared.end(),
            [](const StructType* a, const StructType* b) { return a->serial < b->serial; });
  std::vector<nd::StructDef> out;
  for (const StructType* type : declared) {
    const StructType& t = *type;
    if (!t.implements.empty() || !t.extends.empty() || !t.abstract_methods.empty()) return std::nullopt;
    nd::StructDef def;
    def.name = t.name;
    for (const FieldDef& f : t.fields) {
      auto frozen = freeze::freeze_vm_value(f.default_value);
      if (!frozen || freeze::frozen_contains_struct(*frozen)) return std::nullopt;
      def.fields.push_back(
          nd::FieldDef{f.name, f.has_default, std::move(*frozen), f.type.value_or(::brisel::vm::TypeSpec::any())});
    }
    for (const auto* map : {&t.methods, &t.static_methods}) {
      for (const auto& [name, fn] : map->entries()) {
        auto exported = freeze::export_vm_function(name, fn, map == &t.static_methods);
        if (!exported) return std::nullopt;
        def.methods.push_back(std::move(*exported));
      }
    }
    out.push_back(std::move(def));
  }
  return out;
}

// The processors this process may run on (its affinity mask), else those
// online, else 4.
std::size_t processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 4;
}

// What a batch that is not sent answers: the caller runs it otherwise.
Result<std::optional<std::vector<nd::TaskOutcome>>, std::string> declined() {
  return std::optional<std::vector<nd::TaskOutcome>>();
}

}  // namespace nd_worker_batch_detail

Result<std::optional<std::vector<nd::TaskOutcome>>, std::string> run_nd_on_worker_pool(
    VMHost& host, const std::vector<PyObject*>& elements, PyObject* func, bool* interrupted) {
  using namespace nd_worker_batch_detail;
  if (!is_vmfunction_instance(func)) return declined();
  VmFunctionTarget target = vmfunction_target(func);
  if (!target.code) {
    PyErr_Clear();
    return declined();
  }
  const auto body = target.code->definition_bytes();
  if (!body) return declined();
  nd::WorkerTask shared;
  shared.body = *body;
  const auto& names = target.code->varnames;
  for (std::size_t i = 0; i < target.code->nargs && i < names.size(); ++i) shared.params.push_back(names[i]);
  bool structs_needed = false;
  if (target.closure) {
    for (const auto& [name, v] : target.closure->snapshot()) {
      if (is_function_itself(v, target.code.get())) continue;
      auto f = freeze::freeze_vm_value(v);
      if (!f) return declined();
      structs_needed = structs_needed || freeze::frozen_contains_struct(*f);
      shared.captures.emplace_back(name, std::move(*f));
    }
  }
  std::vector<FrozenValue> seeds;
  for (PyObject* e : elements) {
    auto f = freeze_element(e);
    if (!f) return declined();
    structs_needed = structs_needed || freeze::frozen_contains_struct(*f);
    seeds.push_back(std::move(*f));
  }
  auto snap = host.globals->snapshot();
  if (!snap) return declined();
  std::vector<std::pair<std::string, Value>> globals = std::move(*snap);
  auto release_globals = [&] {
    for (const auto& entry : globals) release_global_value(entry.second, current_tables().structs);
  };
  if (shadows_builtin(globals)) {
    release_globals();
    return declined();
  }
  for (const auto& [name, v] : globals) {
    if (auto f = freeze::freeze_vm_value(v)) {
      structs_needed = structs_needed || freeze::frozen_contains_struct(*f);
      shared.globals.emplace_back(name, std::move(*f));
    } else if (names_struct_type(v)) {
      // A type the function may construct: the worker declares it, and so
      // binds its name.
      structs_needed = true;
    }
  }
  release_globals();
  if (structs_needed) {
    auto defs = struct_definitions();
    if (!defs) return declined();
    shared.structs = std::move(*defs);
  }

  const std::size_t wanted = host.nd_workers != 0 ? host.nd_workers : processors();
  if (host.worker_pool && host.worker_pool->slots.size() != wanted) host.worker_pool.reset();
  if (!host.worker_pool) {
    auto command = nd::find_worker_command();
    if (!command) return declined();
    auto pool = nd::start_worker_pool(*command, wanted);
    if (!pool) return declined();
    host.worker_pool.reset(new nd::WorkerPool(std::move(*pool)));
  }
  std::vector<nd::WorkerTask> tasks;
  tasks.reserve(seeds.size());
  for (auto& seed : seeds) {
    nd::WorkerTask t = shared;
    t.seed = std::move(seed);
    tasks.push_back(std::move(t));
  }
  // Ctrl-C while the workers run: this thread holds the interpreter lock,
  // so the pending handlers run here and a KeyboardInterrupt stays set.
  BRISEL_TRY(results, nd::run_worker_batch(*host.worker_pool, tasks, [] { return PyErr_CheckSignals() < 0; },
                                           interrupted));
  return std::optional<std::vector<nd::TaskOutcome>>(std::move(results));
}

}  // namespace brisel::kiln::vm
