#include "brisel_kiln/src/vm/py_interop/vm_function.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/frame/py_closure_scope.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/run_context.h"

namespace brisel::kiln::vm {
namespace vm_function_detail {

// The function's name is its code's, read when asked for (a repr, an error's
// origin): an object is made for every function value stored into a Python
// list, and a copy of the name would be a fifth of it.
struct VmFunctionState {
  // The table whose entry func_index counts this object (FunctionEntry::
  // objects): `table`, or the original of a copy for an entry it copied
  // (`table->base`), named here rather than held a second time.
  enum class CountedIn : std::uint8_t { None, Table, Base };
  // The entry's index (an optional's reading) and two marks beside it in
  // one word: an object is made per function value stored into a Python
  // list, and each word of it is a twentieth.
  struct IndexWord {
    std::uint32_t value = 0;
    bool has = false;
    CountedIn counted = CountedIn::None;
    // This object is the one its entry hands out (FunctionEntry::object).
    bool cached = false;

    explicit operator bool() const { return has; }
    std::uint32_t operator*() const { return value; }
    IndexWord& operator=(std::uint32_t v) {
      value = v;
      has = true;
      return *this;
    }
  };
  IndexWord func_index;
  PyObject* vm_code = nullptr;  // owned
  SharedScope native_closure;   // may be null
  // The table the function was made from: the function-value words of its
  // code and closure index it. A call from a VM whose table does not hold
  // the function runs it on this table (vm_function_call), so that a
  // function moved to another pipeline runs as it did in its own. Null for
  // a function made from Python or re-based onto another table.
  std::shared_ptr<FunctionTable> table;
  // What few objects hold, apart: a function made from Python with a
  // Python scope, or in a run with a context, and the id of the table its
  // entry belongs to where `table` does not tell it (table_id). A function
  // value stored into a Python list is an object, and these three words
  // were the fifth of it that kept it above an allocator's class.
  struct Rare {
    PyObject* closure_scope = nullptr;  // owned, may be null
    PyObject* context = nullptr;        // owned, may be null
    std::optional<std::uint64_t> table_id;
    Rare() = default;
    Rare(const Rare&) = delete;
    Rare& operator=(const Rare&) = delete;
    ~Rare() {
      bind::release_object(closure_scope);
      bind::release_object(context);
    }
  };
  std::unique_ptr<Rare> rare;

  VmFunctionState(PyObject* code, SharedScope closure, PyObject* scope, PyObject* ctx)
      : vm_code(Py_NewRef(code)), native_closure(std::move(closure)) {
    if (scope || ctx) {
      rare = std::make_unique<Rare>();
      rare->closure_scope = Py_XNewRef(scope);
      rare->context = Py_XNewRef(ctx);
    }
  }
  VmFunctionState(VmFunctionState&& o) noexcept
      : func_index(std::exchange(o.func_index, IndexWord{})),
        vm_code(std::exchange(o.vm_code, nullptr)),
        native_closure(std::move(o.native_closure)),
        table(std::move(o.table)),
        rare(std::move(o.rare)) {}

  PyObject* closure_scope() const { return rare ? rare->closure_scope : nullptr; }
  PyObject* context() const { return rare ? rare->context : nullptr; }
  // The id of the table the entry func_index names belongs to: `table`'s
  // own where it is no copy (a table's id changes only when it is a copy
  // kept for the next call: FunctionTable::take_copy), else the one kept.
  std::uint64_t table_id() const {
    if (rare && rare->table_id) return *rare->table_id;
    return table && table->base_len == 0 ? table->id : 0;
  }
  // Set `table` first: the id is kept only where it does not tell it.
  void set_table_id(std::uint64_t id) {
    if (table && table->base_len == 0 && table->id == id) {
      if (rare) rare->table_id.reset();
      return;
    }
    if (!rare) rare = std::make_unique<Rare>();
    rare->table_id = id;
  }
  // The table the object is counted in, while there is one: `table`
  // itself without a share taken (the common case, every object a list of
  // closures drops), or the original of a copy, whose share `base` keeps.
  FunctionTable* counted_table_in(std::shared_ptr<FunctionTable>& base) const {
    if (!table) return nullptr;
    switch (func_index.counted) {
      case CountedIn::Table: return table.get();
      case CountedIn::Base: base = table->base.lock(); return base.get();
      case CountedIn::None: break;
    }
    return nullptr;
  }
  // The entry of the table the object is counted in, while there is one.
  std::shared_ptr<FunctionTable> counted_table() const {
    if (!table) return nullptr;
    switch (func_index.counted) {
      case CountedIn::Table: return table;
      case CountedIn::Base: return table->base.lock();
      case CountedIn::None: break;
    }
    return nullptr;
  }
  FunctionEntry* counted_entry() const {
    auto t = counted_table();
    if (!t || !func_index || *func_index >= t->entries.size()) return nullptr;
    return &t->entries[*func_index];
  }
  // No longer the object its entry hands out.
  void leave_entry() {
    if (FunctionEntry* e = counted_entry(); e && func_index.cached) e->object = nullptr;
    func_index.cached = false;
  }
  ~VmFunctionState() {
    std::shared_ptr<FunctionTable> base;
    if (FunctionTable* t = counted_table_in(base); t && func_index && *func_index < t->entries.size()) {
      FunctionEntry& e = t->entries[*func_index];
      if (e.objects > 0) --e.objects;
      if (func_index.cached) e.object = nullptr;
      // The entry may now be reached by nothing (a list of closures
      // dropped): its going brings the table's next collection nearer, as a
      // function made does, so that what such entries hold is not kept
      // until as many new functions again have been made.
      ++t->made_since_collect;
    }
    // A struct method's entry goes with the object that alone reached it.
    if (table && func_index) table->note_object_gone(table_id(), *func_index);
    // The object's dealloc runs holding the interpreter lock (a moved-from
    // state holds no code).
    if (vm_code) bind::release_object_holding_lock(vm_code);
  }

  // A word or a run may reach this object's entry from now on (the object
  // converted to a word, called, or its code and scope handed out to run).
  void note_named() const {
    std::shared_ptr<FunctionTable> base;
    if (FunctionTable* t = counted_table_in(base); t && func_index && *func_index < t->entries.size())
      t->note_named(t->entries[*func_index]);
  }
  // Whether the native scope's references are this object's alone to show
  // the collector. Words carry no count and the collector sees none of
  // them, so a scope a frame runs, a word names or another scope or object
  // shares has holders it cannot see; shown to it, a live list the scope
  // captured would count as garbage and be cleared under the program. So:
  // the scope is held by this object alone, or by it and the entry that
  // hands it out, which its table's last collection found reached by no
  // word (FunctionEntry::unnamed) with nothing since that could give it
  // one (FunctionTable::object_shows_scope: the pipeline owning the table
  // leaves such a scope to the object).
  bool scope_is_own() const {
    if (!func_index) return native_closure.use_count() == 1;
    if (!func_index.cached) return false;
    std::shared_ptr<FunctionTable> base;
    FunctionTable* t = counted_table_in(base);
    if (!t || *func_index >= t->entries.size()) return false;
    const FunctionEntry& e = t->entries[*func_index];
    return e.closure == native_closure && t->object_shows_scope(e);
  }

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(vm_code);
    if (rare) {
      Py_VISIT(rare->closure_scope);
      Py_VISIT(rare->context);
    }
    if (!native_closure || !scope_is_own()) return 0;
    // Each slot once, and only where every one of its handles is in this
    // scope (ObjectTable::try_visit_held): the handles a few names hold,
    // sorted in place on the stack; past that, in a vector.
    constexpr std::size_t kFew = 8;
    std::uint32_t few[kFew];
    std::vector<std::uint32_t> many;
    std::size_t n = 0;
    for (const auto& [name, v] : native_closure->captured()) {
      if (!v.is_pyobj()) continue;
      if (n < kFew) {
        few[n++] = v.index();
        continue;
      }
      if (many.empty()) many.assign(few, few + n);
      many.push_back(v.index());
      ++n;
    }
    std::uint32_t* first = many.empty() ? few : many.data();
    std::sort(first, first + n);
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && first[j] == first[i]) ++j;
      if (int r = object_table().try_visit_held(first[i], static_cast<std::uint32_t>(j - i), visit, arg)) return r;
      i = j;
    }
    if (native_closure->parent().kind() == ParentScope::Kind::PyGlobals) Py_VISIT(native_closure->parent().py_dict());
    return 0;
  }
  void clear() {
    // Garbage from here on: a conversion of the entry makes a new object.
    leave_entry();
    if (rare) {
      Py_CLEAR(rare->context);
      Py_CLEAR(rare->closure_scope);
    }
    native_closure.reset();
  }
};

// With the collector's and the object's headers and the binding's record
// (24 bytes), 112: an allocator's class.
static_assert(sizeof(VmFunctionState) <= 56);

extern const bind::ClassSpec vm_function_spec;
bind::TypeCell vm_function_cell;
const StandaloneRunner* runner = nullptr;

// The name of a CodeObject instance, or none with a Python error.
std::optional<std::string> code_name(PyObject* code_object) {
  SharedCode code = code_of_instance(code_object);
  if (!code) return std::nullopt;
  return code->name;
}

// An object of the class with its state made in place, not yet tracked by
// CPython's collector: an object is made for every function value stored
// into a Python list, and the generic allocation's zeroing, its tracking
// (undone at once for most) and a state built aside and moved in cost as
// much again as the rest of the making.
PyObject* alloc_function(PyTypeObject* type, PyObject* code_object, SharedScope&& closure, PyObject* scope,
                         PyObject* context) {
  PyObject* obj = _PyObject_GC_New(type);
  if (!obj) return nullptr;
  new (&reinterpret_cast<bind::ObjectHead*>(obj)->core) bind::ObjectCore();
  new (reinterpret_cast<bind::Instance<VmFunctionState>*>(obj)->storage)
      VmFunctionState(code_object, std::move(closure), scope, context);
  bind::core_of(obj).live = true;
  return obj;
}

// `readable`: the code object's code is known to be there (a function
// table entry's, which holds that code). The object is tracked unless
// `untracked` (the caller tracks it once its state is whole, if at all).
PyObject* new_function(PyObject* code_object, SharedScope closure, PyObject* scope, PyObject* context,
                       bool readable = false, bool untracked = false) {
  PyTypeObject* type = type_object_VMFunction();
  if (!type) return nullptr;
  // A code object whose code cannot be read fails here, as it would at
  // every later use.
  if (!readable && !code_of_instance(code_object)) return nullptr;
  PyObject* obj = alloc_function(type, code_object, std::move(closure), scope, context);
  if (obj && !untracked) PyObject_GC_Track(obj);
  return obj;
}

// The class's release. An object made from a function-table entry (the
// common drop: a list of closures going) has no instance dict, no owner
// thread and is mostly not tracked, so it skips those steps of the
// generic release.
void release_function(PyObject* obj) {
  bind::ObjectCore& core = bind::core_of(obj);
  if (Py_TYPE(obj) != vm_function_cell.type_object.load(std::memory_order_relaxed) || !core.live || core.dict ||
      core.bound() || PyObject_GC_IsTracked(obj)) {
    bind::release_instance<VmFunctionState, true>(obj);
    return;
  }
  bind::drain_deferred();
  // Giving up the code and scope may run Python code; a pending exception
  // is kept.
  PyObject* pending = PyErr_GetRaisedException();
  bind::state_of<VmFunctionState>(obj).~VmFunctionState();
  core.live = false;
  PyErr_SetRaisedException(pending);
  PyTypeObject* tp = Py_TYPE(obj);
  tp->tp_free(obj);
  Py_DECREF(tp);
}

const bind::Signature new_sig("VMFunction.__new__", "(code, closure_scope=None, context=None)");

PyObject* vm_function_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  if (!bind::instance_of(a[0], type_object_CodeObject, "CodeObject", "code")) return nullptr;
  PyObject* scope = a.get(1, Py_None);
  PyObject* context = a.get(2, Py_None);
  SharedScope native;
  if (scope != Py_None) {
    native = py_scope_to_native(scope);
    if (!native) PyErr_Clear();
  }
  return new_function(a[0], std::move(native), scope == Py_None ? nullptr : scope,
                      context == Py_None ? nullptr : context);
}

PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* vm_function_repr(PyObject* self) {
  auto s = bind::borrow<VmFunctionState>(self);
  if (!s) return nullptr;
  auto name = code_name(s->vm_code);
  if (!name) return nullptr;
  return text("<VMFunction " + *name + ">");
}

// Two objects are equal when they wrap the same function: the same code
// object and the same captured scope (objects made for one function by
// different tables, or before and after an object of it went), so that
// `in`, `remove`, `index`, `count` and dict keys agree with the program's
// `==` of function values.
PyObject* vm_function_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_vmfunction_instance(other)) Py_RETURN_NOTIMPLEMENTED;
  bool same = self == other;
  if (!same) {
    auto a = bind::borrow<VmFunctionState>(self);
    if (!a) return nullptr;
    auto b = bind::borrow<VmFunctionState>(other);
    if (!b) return nullptr;
    same = a->vm_code == b->vm_code && a->native_closure == b->native_closure;
  }
  return PyBool_FromLong((op == Py_EQ) == same);
}

Py_hash_t vm_function_hash(PyObject* self) {
  auto s = bind::borrow<VmFunctionState>(self);
  if (!s) return -1;
  const auto code = reinterpret_cast<std::uintptr_t>(s->vm_code);
  const auto scope = reinterpret_cast<std::uintptr_t>(s->native_closure.get());
  Py_hash_t h = static_cast<Py_hash_t>((code >> 4) * 0x9E3779B97F4A7C15ull ^ (scope >> 4));
  return h == -1 ? -2 : h;
}

PyObject* get_name(PyObject* self) {
  auto s = bind::borrow<VmFunctionState>(self);
  if (!s) return nullptr;
  auto name = code_name(s->vm_code);
  return name ? text(*name) : nullptr;
}

PyObject* get_vm_code(PyObject* self) {
  auto s = bind::borrow<VmFunctionState>(self);
  return s ? Py_NewRef(s->vm_code) : nullptr;
}

PyObject* get_closure_scope(PyObject* self) {
  auto s = bind::borrow<VmFunctionState>(self);
  if (!s) return nullptr;
  if (PyObject* scope = s->closure_scope()) return Py_NewRef(scope);
  if (s->native_closure) return native_scope_to_py(*s->native_closure);
  Py_RETURN_NONE;
}

PyObject* vm_function_reduce(PyObject* self, PyObject*) {
  auto s = bind::borrow<VmFunctionState>(self);
  if (!s) return nullptr;
  PyObject* scope = nullptr;
  if (s->closure_scope()) scope = Py_NewRef(s->closure_scope());
  else if (s->native_closure) scope = native_scope_to_py(*s->native_closure);
  else scope = Py_NewRef(Py_None);
  if (!scope) return nullptr;
  return Py_BuildValue("(O(ONO)O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), s->vm_code, scope, Py_None, Py_True);
}

const bind::Signature setstate_sig("VMFunction.__setstate__", "(_state)");

PyObject* vm_function_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(setstate_sig, args, nargs, kwnames, a)) return nullptr;
  std::string name;
  SharedScope closure;
  {
    auto s = bind::borrow<VmFunctionState>(self);
    if (!s) return nullptr;
    auto code_name_text = code_name(s->vm_code);
    if (!code_name_text) return nullptr;
    name = std::move(*code_name_text);
    closure = s->native_closure;
  }
  if (name == "<fn>" || name == "<lambda>" || name == "<module>") Py_RETURN_NONE;
  auto v = value_from_py(self);
  if (!v) return nullptr;
  // The scope may now hold this object itself: the collector follows it.
  if (closure && v->is_pyobj() && !PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
  if (closure) closure->define(name, *v);
  else release_owned_value(*v);
  Py_RETURN_NONE;
}

// Globals for a call without a current Globals: the str-keyed, convertible
// entries of the context's `globals` dict.
std::shared_ptr<Globals> context_globals(PyObject* context) {
  // The attribute's name made once (interned), not from its C text at
  // every call.
  static PyObject* const globals_name = PyUnicode_InternFromString("globals");
  if (!globals_name) return nullptr;
  PyObject* dict = PyObject_GetAttr(context, globals_name);
  if (!dict) return nullptr;
  auto g = std::make_shared<Globals>();
  if (PyDict_Check(dict)) {
    std::vector<Value> replaced;
    auto r = g->insert_from_dict(dict, nullptr, replaced);
    for (Value v : replaced) release_owned_value(v);
    if (!r) PyErr_Clear();
  }
  Py_DECREF(dict);
  return g;
}

void restore_pointers(FunctionTable* functions, StructRegistry* structs, const StructTypeIndex* struct_types,
                      const StructRegistry* struct_types_of) {
  CurrentTables& cur = current_tables();
  cur.functions = functions;
  cur.structs = structs;
  cur.struct_types = struct_types;
  cur.struct_types_of = struct_types_of;
}

PyObject* raise_run_error(const VMError& e) {
  if (nd_depth_exceeded()) {
    set_nd_depth_exceeded(false);
    PyErr_SetString(PyExc_RecursionError, "maximum ND recursion depth exceeded");
    return nullptr;
  }
  if (e.is(VMErrorKind::Interrupted)) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  PyErr_SetString(PyExc_RuntimeError, e.display().c_str());
  return nullptr;
}

// The VM a call from Python on this thread runs on, kept between calls
// (making and tearing down one costs more than most callbacks run): reset
// to a new VM's state after each call (VM::reset_for_reuse), so that no
// call sees anything of the one before. A call made while another runs
// (a callback calling back) finds the slot empty and makes its own; a VM
// that comes back to a full slot is dropped.
thread_local std::unique_ptr<VM> spare_vm;

std::unique_ptr<VM> take_call_vm() {
  if (spare_vm) return std::move(spare_vm);
  return std::make_unique<VM>();
}

// The function table the call ran on goes back to the table it copies
// (`source`) for the next call, when it is still as it was made.
void give_back_call_vm(std::unique_ptr<VM> vm, const FunctionTable* source) {
  if (spare_vm) return;
  std::shared_ptr<FunctionTable> copy = vm->function_table;
  if (!vm->reset_for_reuse()) return;
  spare_vm = std::move(vm);
  if (source) FunctionTable::keep_copy(std::move(copy), *source);
}

// The caller's symbols and enums, copied into the call's VM; what the VM
// still holds from its last call is not copied again when it is equal.
void copy_symbols_and_enums(VM& vm, const CurrentTables& cur) {
  if (!cur.symbols) {
    if (vm.symbol_table.stamp() != 0) vm.symbol_table = SymbolTable();
  } else if (vm.symbol_table.stamp() != cur.symbols->stamp()) {
    vm.symbol_table = *cur.symbols;
  }
  if (!cur.enums) {
    vm.enum_registry.reset();
  } else if (!cur.enums->enums.empty() || !vm.enum_registry || !vm.enum_registry->enums.empty()) {
    vm.enum_registry = std::make_shared<EnumRegistry>(*cur.enums);
  }
}

// No types and no live instances: what a fork of it would see is what a
// VM without a registry sees.
bool holds_nothing(const StructRegistry& registry) {
  return registry.types.empty() && registry.live_instances.load(std::memory_order_relaxed) == 0;
}

// A struct result the call inherited from the caller (an argument handed
// back). Unchanged by the call, it is the caller's own instance, which
// gains the count the result holds (the fork's goes with the fork). Changed,
// it is copied into the caller's registry with the fields the call left in
// it: the caller's own instance keeps its fields, as it keeps them against
// every other change the call made to what it inherited.
std::optional<std::uint32_t> inherited_result(StructRegistry& child, StructRegistry& parent,
                                              const std::vector<AdoptedHandle>& adopted, std::uint32_t handle) {
  const StructInstance* inst = child.instance(handle);
  if (!inst) return std::nullopt;
  if (const StructInstance* own = parent.instance(handle); own && own->type_id == inst->type_id &&
      own->fields.size() == inst->fields.size() &&
      std::equal(own->fields.begin(), own->fields.end(), inst->fields.begin(),
                 [](Value a, Value b) { return a.bits == b.bits; })) {
    parent.incref(handle);
    return handle;
  }
  const auto in_parent = [&adopted](Value f) {
    if (auto moved = adopted_handle(adopted, f.index())) return *moved;
    return f.index();
  };
  for (const Value f : inst->fields) {
    if (f.is_struct() && !parent.is_live(in_parent(f))) return std::nullopt;
  }
  std::vector<Value> fields;
  fields.reserve(inst->fields.size());
  for (const Value f : inst->fields) {
    if (f.is_struct()) {
      parent.incref(in_parent(f));
      fields.push_back(Value::struct_handle(in_parent(f)));
    } else {
      value_clone(f);
      fields.push_back(f);
    }
  }
  return parent.create_instance(inst->type_id, std::move(fields));
}

PyObject* vm_function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!PyTuple_Check(args)) return bind::raise_type_mismatch(args, "PyTuple", "args");
  if (kwargs && kwargs != Py_None && !PyDict_Check(kwargs)) return bind::raise_type_mismatch(kwargs, "PyDict", "kwargs");
  // A call from Python code that runs no bytecode of its own (map, sorted's
  // key) is where a Ctrl-C during a long builtin is seen: each call is a
  // short run that may end before its interrupt poll.
  if (PyErr_CheckSignals() < 0) return nullptr;
  auto s = bind::borrow<VmFunctionState>(self);
  if (!s) return nullptr;
  SharedCode code = code_of_instance(s->vm_code);
  if (!code) return nullptr;
  s->note_named();

  // The thread's current Globals stay in their slot, so that every call of
  // one operation (a key function called once per item) sees the program's
  // globals, not only the first.
  std::shared_ptr<Globals> globals = take_current_globals();
  if (globals) set_current_globals(globals);
  const bool private_globals = !globals;
  if (!globals && s->context()) {
    globals = context_globals(s->context());
    if (!globals) return nullptr;
  }
  if (!runner) {
    PyErr_SetString(PyExc_RuntimeError, "WeirdError: no standalone host is installed");
    return nullptr;
  }
  std::optional<Host> host = runner->make(globals, s->context());
  if (!host) {
    PyErr_SetString(PyExc_RuntimeError, take_python_error_message().c_str());
    return nullptr;
  }

  CurrentTables& cur = current_tables();
  FunctionTable* outer_functions = cur.functions;
  StructRegistry* outer_structs = cur.structs;
  const StructTypeIndex* outer_struct_types = cur.struct_types;
  const StructRegistry* outer_struct_types_of = cur.struct_types_of;
  std::unique_ptr<VM> vm = take_call_vm();
  // The function's own table when the current one does not hold it (it was
  // made by another pipeline).
  const FunctionTable* functions = cur.functions;
  if (s->table && s->func_index && !(functions && functions->names_entry(s->table_id(), *s->func_index)))
    functions = s->table.get();
  if (functions) vm->function_table = FunctionTable::take_copy(*functions);
  else vm->function_table = std::make_shared<FunctionTable>();
  copy_symbols_and_enums(*vm, cur);
  // A fork copies every type and instance; of a registry holding none it
  // is put off until the call declares a type (most calls never do).
  if (cur.structs && !holds_nothing(*cur.structs)) {
    vm->struct_registry = StructRegistry::fork(*cur.structs);
    // The fork keeps the types' ids: the caller's type objects construct
    // here as they do there, without a BriselStruct made and converted
    // back for each instance.
    if (cur.struct_types && cur.struct_types_of == cur.structs) {
      for (const auto& [obj, id] : *cur.struct_types) vm->struct_type_index[obj] = id;
    }
  } else {
    vm->deferred_fork = cur.structs;
  }
  restore_pointers(vm->function_table.get(), vm->struct_registry.get(), &vm->struct_type_index,
                   vm->struct_registry.get());

  auto finish = [&](bool ok) {
    if (private_globals && globals) globals->drain(ok ? outer_structs : vm->struct_registry.get());
    restore_pointers(outer_functions, outer_structs, outer_struct_types, outer_struct_types_of);
  };

  // The arguments' words: in place for a few (most callbacks take one or
  // two), without an allocation per call.
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  Value few[4];
  std::vector<Value> many;
  if (n > std::size(few)) many.resize(n);
  const std::span<Value> argv(n > std::size(few) ? many.data() : few, n);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = value_from_py(PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)));
    if (!v) {
      PyObject* exc = PyErr_GetRaisedException();
      release_owned_values(argv.first(i), vm->struct_registry.get());
      finish(false);
      runner->done(*host);
      give_back_call_vm(std::move(vm), functions);
      PyErr_SetObject(PyExc_RuntimeError, exc);
      Py_XDECREF(exc);
      return nullptr;
    }
    argv[i] = *v;
  }
  SharedScope closure = s->native_closure;
  auto r = runner->run(*vm, std::move(code), argv, *host, std::move(closure));
  if (!r) {
    VMError e = std::move(r.error());
    std::optional<LastErrorContext> origin = std::move(vm->last_error);
    // The function that failed first: the one called, or the one it
    // tail-called into.
    const std::string_view base = vm->call_stack.base_name();
    std::string called(base);
    if (called.empty()) {
      if (auto own = code_name(s->vm_code)) called = std::move(*own);
      else PyErr_Clear();
    }
    finish(false);
    runner->done(*host);
    give_back_call_vm(std::move(vm), functions);
    raise_run_error(e);
    if (origin && PyErr_ExceptionMatches(PyExc_RuntimeError)) attach_error_origin(*origin, called);
    return nullptr;
  }
  Value result = *r;
  if (outer_structs && vm->struct_registry) {
    auto adopted = adopt_instances(*vm->struct_registry, *outer_structs);
    if (result.is_struct()) {
      if (auto h = adopted_handle(adopted, result.index())) {
        result = Value::struct_handle(*h);
      } else if (auto copy = inherited_result(*vm->struct_registry, *outer_structs, adopted, result.index())) {
        result = Value::struct_handle(*copy);
      }
    }
    current_tables().structs = outer_structs;
  }
  PyObject* out = value_to_py(result);
  release_owned_value(result, current_tables().structs);
  finish(true);
  runner->done(*host);
  give_back_call_vm(std::move(vm), functions);
  return out;
}

const bind::ClassItem vm_function_items[] = {
    bind::getter("vm_code", get_vm_code),
    bind::getter("name", get_name),
    bind::getter("closure_scope", get_closure_scope,
                 "Lazy getter: converts native closure to Python ClosureScope on demand."),
    bind::method("__reduce__", vm_function_reduce, ""),
    bind::method("__setstate__", vm_function_setstate, setstate_sig,
                 "Restore the let-rec self-binding after unpickling: serialization\nomits it (it would cycle), so "
                 "named lambdas re-bind themselves here."),
    bind::slot(Py_tp_new, vm_function_new),
    bind::slot(Py_tp_call, vm_function_call),
    bind::slot(Py_tp_repr, vm_function_repr),
    bind::slot(Py_tp_richcompare, vm_function_richcompare),
    bind::slot(Py_tp_hash, vm_function_hash),
    bind::traverse_slot<VmFunctionState>(),
    bind::clear_slot<VmFunctionState>(),
};

const bind::ClassSpec vm_function_spec = {
    .name = "VMFunction",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "Also captures closure scope for nested functions.",
    .layout = {bind::layout_of<VmFunctionState>().basicsize, &release_function, &release_function},
    .declared_items = vm_function_items,
};

}  // namespace vm_function_detail

using namespace vm_function_detail;

PyTypeObject* type_object_VMFunction() { return bind::get_type_object(vm_function_cell, vm_function_spec); }

bool is_vmfunction_instance(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_VMFunction, "VMFunction");
  return type && PyObject_TypeCheck(obj, type);
}

std::optional<VmFunctionOrigin> vmfunction_origin(PyObject* obj) {
  auto s = bind::borrow<VmFunctionState>(obj);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!s->func_index) return std::nullopt;
  return VmFunctionOrigin{s->table_id(), *s->func_index};
}

bool vmfunction_word(PyObject* obj, Value* out) {
  // An instance of the exact class exists only once the cell holds it.
  if (Py_TYPE(obj) != vm_function_detail::vm_function_cell.type_object.load(std::memory_order_relaxed)) return false;
  // What a shared borrow would find: no borrow is taken, as nothing here
  // calls out while the state is read.
  const bind::ObjectCore& core = bind::core_of(obj);
  if (!core.live || core.bound() || core.borrow.is_exclusive()) return false;
  const VmFunctionState& s = bind::state_of<VmFunctionState>(obj);
  FunctionTable* table = current_tables().functions;
  if (!s.func_index || !table) return false;
  // names_entry, the range tested in bytes (no division by the entry size).
  const std::uint32_t index = *s.func_index;
  if (!holds_index(table->entries, index) || table->owner_of(index) != s.table_id()) return false;
  FunctionEntry& entry = table->entries.data()[index];
  if (!entry.code) return false;
  entry.object_only = false;  // a word may name it from now on
  table->note_named(entry);
  *out = Value::vmfunc(index);
  return true;
}

bool set_vmfunction_origin(PyObject* obj, VmFunctionOrigin origin) {
  auto s = bind::borrow_mut<VmFunctionState>(obj);
  if (!s) return false;
  // The entry it names now was handed over and stays (pinned); the one it
  // was counted in no longer waits for it.
  s->leave_entry();
  if (FunctionEntry* e = s->counted_entry(); e && e->objects > 0) --e->objects;
  s->func_index.counted = VmFunctionState::CountedIn::None;
  s->func_index = origin.index;
  s->table.reset();
  s->set_table_id(origin.table_id);
  return true;
}

// Whether no code can write a name of a scope made for a function of
// `code` once it is made: the code stores no name (a StoreScope of a
// captured name rebinds it in the scope), makes no function (whose code,
// running under a scope made below this one, could store there), and its
// names are known (no opcode reaches them another way). Asked once per code.
bool scope_stays_as_made(const CodeObject& code) {
  std::uint8_t known = code.scope_stays.load(std::memory_order_relaxed);
  if (known == 0) {
    bool stays = code.capture_names_made.load(std::memory_order_acquire) && code.capture_names.has_value();
    for (const Instruction& ins : code.bytecode) {
      if (!stays) break;
      stays = ins.opcode != VMOpCode::StoreScope && ins.opcode != VMOpCode::MakeFunction &&
              ins.opcode != VMOpCode::PatchClosure;
    }
    known = stays ? 1 : 2;
    code.scope_stays.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

// Whether the object made for entry `e` can never take part in a cycle of
// Python references: it holds no context, its code object is no object the
// collector follows, and its scope captured no Python object and never
// will (scope_stays_as_made). CPython's collector then need not track it:
// a function made per item of a list of closures would otherwise be
// visited at each of its collections, several hundred instructions a
// function over its life.
bool holds_no_cycle(const FunctionEntry& e) {
  if (e.context || !e.code || !e.code_object || PyObject_IS_GC(e.code_object) || !scope_stays_as_made(*e.code))
    return false;
  if (!e.closure) return true;
  if (e.closure->parent().kind() == ParentScope::Kind::PyGlobals) return false;
  for (const auto& [name, v] : e.closure->captured()) {
    if (v.is_pyobj()) return false;
  }
  return true;
}

PyObject* vmfunction_from_entry(FunctionTable& table, std::uint32_t index) {
  if (index >= table.entries.size()) {
    PyErr_SetString(PyExc_RuntimeError, "WeirdError: function index beyond the table");
    return nullptr;
  }
  FunctionEntry& e = table.entries[index];
  // The entry the object stands for: this table's, or for an entry a copy
  // took over, the original's, while it still holds the same function (its
  // index may have gone to another since).
  std::shared_ptr<FunctionTable> home_table =
      index < table.base_len ? table.base.lock() : table.weak_from_this().lock();
  FunctionEntry* home = home_table && index < home_table->entries.size() ? &home_table->entries[index] : nullptr;
  if (home && home != &e && (home->code != e.code || home->closure != e.closure)) home = nullptr;
  // One object per function value while it lives.
  if (home && home->object) return Py_NewRef(home->object);
  PyObject* obj = new_function(e.code_object, e.closure, nullptr, e.context, e.code != nullptr, true);
  if (!obj) return nullptr;
  VmFunctionState& s = bind::state_of<VmFunctionState>(obj);
  s.func_index = index;
  // Without its home the object names no entry of the original.
  s.table = index < table.base_len ? table.weak_from_this().lock() : std::move(home_table);
  s.set_table_id(home || index >= table.base_len ? table.owner_of(index) : table.id);
  // The entry stays while the object lives: it converts back to this word.
  if (home) {
    ++home->objects;
    s.func_index.counted =
        index >= table.base_len ? VmFunctionState::CountedIn::Table : VmFunctionState::CountedIn::Base;
    home->object = obj;
    s.func_index.cached = true;
  }
  if (!holds_no_cycle(e)) PyObject_GC_Track(obj);
  return obj;
}

bool detach_vmfunction(PyObject* obj) {
  if (Py_TYPE(obj) != vm_function_cell.type_object.load(std::memory_order_relaxed)) return false;
  // What an exclusive borrow would find, without its drain of deferred
  // releases (the collection calls this between its walk and its sweep).
  const bind::ObjectCore& core = bind::core_of(obj);
  if (!core.live || core.bound() || !core.borrow.is_free()) return false;
  VmFunctionState& s = bind::state_of<VmFunctionState>(obj);
  if (!s.func_index || !s.func_index.cached || s.func_index.counted != VmFunctionState::CountedIn::Table) return false;
  s.func_index = VmFunctionState::IndexWord{};
  return true;
}

PyObject* make_vmfunction(PyObject* code_object, SharedScope closure, PyObject* context) {
  return new_function(code_object, std::move(closure), nullptr, context);
}

VmFunctionTarget vmfunction_target(PyObject* obj) {
  auto s = bind::borrow<VmFunctionState>(obj);
  if (!s) return {};
  SharedCode code = code_of_instance(s->vm_code);
  if (!code) return {};
  // Whoever takes the scope may run it.
  s->note_named();
  return {std::move(code), s->native_closure};
}

bool vmfunction_shares(PyObject* obj, VmFunctionShares& out) {
  if (!is_vmfunction_instance(obj)) return false;
  auto s = bind::borrow<VmFunctionState>(obj);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  out.table = s->table.get();
  out.closure = s->native_closure.get();
  return true;
}

bool vmfunction_is_foreign(PyObject* obj) {
  auto s = bind::borrow<VmFunctionState>(obj);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  const FunctionTable* current = current_tables().functions;
  return s->table && s->func_index && s->table.get() != current &&
         !(current && current->names_entry(s->table_id(), *s->func_index));
}

void install_standalone_runner(const StandaloneRunner* r) { runner = r; }

namespace vm_function_detail {

// A detached object (detach_vmfunction) of `table` becomes a word again:
// it takes a new entry there, which hands it out as its entry did, so
// that every word made of it while the entry lives is the same.
std::optional<std::uint32_t> entry_again(PyObject* obj, FunctionTable& table) {
  if (Py_TYPE(obj) != vm_function_cell.type_object.load(std::memory_order_relaxed)) return std::nullopt;
  const bind::ObjectCore& core = bind::core_of(obj);
  if (!core.live || core.bound() || core.borrow.is_exclusive()) return std::nullopt;
  VmFunctionState& s = bind::state_of<VmFunctionState>(obj);
  if (s.func_index || s.table.get() != &table || table.base_len != 0) return std::nullopt;
  SharedCode code = code_of_instance(s.vm_code);
  if (!code) {
    PyErr_Clear();  // the general conversion keeps it as an object
    return std::nullopt;
  }
  const std::uint32_t index = table.take_index();
  FunctionEntry& e = table.entries[index];
  e.code = std::move(code);
  e.code_object = Py_NewRef(s.vm_code);
  e.closure = s.native_closure;
  e.context = Py_XNewRef(s.context());
  e.objects = 1;
  e.object = obj;
  s.func_index = index;
  s.func_index.counted = VmFunctionState::CountedIn::Table;
  s.func_index.cached = true;
  s.set_table_id(table.owner_of(index));
  table.note_named(e);
  // As a function made: the next collection comes as it would.
  ++table.made_since_collect;
  return index;
}

std::optional<std::uint32_t> remembered_index(PyObject* obj, FunctionTable& table) {
  std::optional<VmFunctionOrigin> origin = vmfunction_origin(obj);
  if (!origin) return entry_again(obj, table);
  if (!table.names_entry(origin->table_id, origin->index)) return std::nullopt;
  FunctionEntry& entry = table.entries[origin->index];
  // An emptied entry runs nothing: the object is called through its code.
  if (!entry.code) return std::nullopt;
  entry.object_only = false;  // a word may name it from now on
  table.note_named(entry);
  return origin->index;
}

std::size_t table_size(const FunctionTable& t) { return t.entries.size(); }

const FunctionOps kFunctionOps{&is_vmfunction_instance, &remembered_index, &table_size, &vmfunction_from_entry,
                                &vmfunction_word};

}  // namespace vm_function_detail

void install_vmfunction_ops() { install_function_ops(&vm_function_detail::kFunctionOps); }

}  // namespace brisel::kiln::vm
