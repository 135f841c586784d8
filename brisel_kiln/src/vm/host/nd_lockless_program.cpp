/*
 * Answers two questions about a broadcast's function before its elements run, and turns one kind
 * of result back into Python objects. Builder translates the function and what it reaches into a
 * LocklessProgram, replacing table indices and object pointers with the program's own indices.
 * LockScan walks the same kind of reach without translating and gives a yes or no. Both look a
 * name up in the running code's closure before the globals, and both queue the functions they meet
 * along with their closures. lockless_graph_object takes a finished program's types and builds the
 * instances a run described, innermost first.
 */
#include "brisel_kiln/src/vm/host/nd_lockless_program.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "brisel_core/src/jit/pure_builtins.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/py_interop/code_from_py.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value_context.h"

namespace brisel::kiln::vm {
namespace nd_lockless_program_detail {

// A type whose construction runs an initialiser: its own slot, or a method
// named "init" among its methods (where the VM's declarations keep it),
// which the lockless road does not run.
bool has_initializer(const StructTypeState& state) {
  return state.init != nullptr || state.methods.find("init") != nullptr;
}

using brisel::vm::VMOpCode;

// Functions, names, types and objects get their index when first met, before anything is
// translated, so code can refer to what is still waiting. With f calling g and g calling f, f is
// 0, g becomes 1 while f is translated, and g's load of f finds 0 again. pending_ must grow in
// step with program_.functions, and types_ with program_.types, since one index serves both. An
// instance builds one program: build moves it out.
class Builder final : public LocklessNames {
 public:
  // The words are copied without value_clone, so the snapshot has to keep its references for as
  // long as the builder reads them. Should a name occur twice, the later entry wins.
  explicit Builder(const GlobalsSnapshot& globals) {
    for (const auto& [name, v] : globals) globals_[name] = v;
  }

  std::optional<Value> global(const std::string& name) override {
    // A closure's names come first, as a scope load finds them (its chain
    // may end in the module's globals), then the globals.
    if (translating_closure_) {
      // A name the closure holds is settled here even when word_of finds no word for it: falling
      // through to a global of the same name would give the code a different value.
      if (const std::optional<Value> v = translating_closure_->lookup_native(name)) {
        const std::optional<Value> word = word_of(*v, name);
        // lookup_native hands over an owned value. It is released after word_of has read it,
        // because the release may drop the reference that keeps the object readable.
        release_owned_value(*v);
        return word;
      }
    }
    const auto it = globals_.find(name);
    if (it == globals_.end()) return std::nullopt;
    return word_of(it->second, name);
  }

  std::uint32_t name_id(const std::string& name) override {
    // The new id is the length of program_.names before the push, so an id is also the name's
    // position there. Adding a name makes build go round again to resolve it on the types.
    const auto [it, added] = name_ids_.try_emplace(name, static_cast<std::uint32_t>(program_.names.size()));
    if (added) program_.names.push_back(name);
    return it->second;
  }

  // The program's word for the value of the module name `name`.
  std::optional<Value> word_of(Value v, const std::string& name) {
    if (lockless_argument(v)) return v;
    if (v.is_vmfunc()) {
      const FunctionTable* table = current_tables().functions;
      if (!table || v.index() >= table->entries.size() || !table->entries[v.index()].code) return std::nullopt;
      const FunctionEntry& entry = table->entries[v.index()];
      // The index changes meaning here: v.index() is a position in the current function table,
      // while the returned word carries a position in program_.functions.
      return Value::vmfunc(function_of(entry.code, entry.closure));
    }
    if (!v.is_pyobj()) return std::nullopt;
    PyObject* obj = object_table().peek(v.index());
    if (!obj) return std::nullopt;
    if (is_vmfunction_instance(obj)) {
      if (const auto f = function_of_object(obj)) return Value::vmfunc(*f);
      return std::nullopt;
    }
    if (Py_TYPE(obj) == type_object_BriselStructType()) {
      if (const auto t = type_of(obj)) return Value::pyobj(*t);
    }
    if (PyList_CheckExact(obj)) return object_word(obj, LocklessObject::Kind::List);
    if (PyTuple_CheckExact(obj)) return object_word(obj, LocklessObject::Kind::Tuple);
    // Order matters: numeric_builtin leaves its findings in len_ and native_, and object_word
    // reads them straight afterwards when it makes a new Builtin entry.
    if (numeric_builtin(name, obj)) return object_word(obj, LocklessObject::Kind::Builtin);
    return std::nullopt;
  }

  // The program of `code`, its reach translated in turn.
  std::optional<LocklessProgram> build(SharedCode code, SharedScope closure, std::size_t argc) {
    if (code->nargs != argc) return std::nullopt;
    // pending_ is still empty, so the entry function gets index 0, which the check on a failed
    // translation below relies on.
    function_of(std::move(code), std::move(closure));
    std::size_t translated = 0;
    std::size_t resolved_names = 0;
    std::size_t resolved_types = 0;
    // Runs until nothing new turns up, as each step can feed another: translating a function may
    // add functions, names and types, and resolving a name to a method may add a function.
    while (translated < pending_.size() || resolved_types < types_.size() || resolved_names < program_.names.size()) {
      while (translated < pending_.size()) {
        const std::size_t at = translated++;
        // The raw pointer stays good while translation appends to pending_: growth moves the
        // handles, not the scope they point to.
        translating_closure_ = pending_[at].second.get();
        std::optional<LocklessCode> form = lockless_form(*pending_[at].first, *this);
        // A failed translation is final for the entry function alone. Any other function keeps the
        // empty entry function_of made for it, so the indices already handed out still fit.
        if (!form && at == 0) return std::nullopt;
        if (form) program_.functions[at] = std::move(*form);
      }
      // Every type answers every name: the names resolved so far for the
      // types added since, then the names added since for every type.
      for (; resolved_types < types_.size(); ++resolved_types) {
        // The two loops together visit each pair of type and name once. With one type and two
        // names done, and one of each added, this loop resolves type 1 against names 0 and 1, and
        // the next resolves name 2 against types 0 and 1.
        for (std::size_t n = 0; n < resolved_names; ++n) resolve(resolved_types, n);
      }
      for (; resolved_names < program_.names.size(); ++resolved_names) {
        for (std::size_t t = 0; t < resolved_types; ++t) resolve(t, resolved_names);
      }
    }
    return std::move(program_);
  }

 private:
  std::uint32_t function_of(SharedCode code, SharedScope closure) {
    // The same code under two closures makes two functions, since its names may resolve
    // differently. The raw pointers can serve as keys because pending_ holds both handles, so
    // neither address can be reused during the build.
    const auto [it, added] = function_ids_.try_emplace(std::make_pair(code.get(), closure.get()),
                                                       static_cast<std::uint32_t>(pending_.size()));
    if (added) {
      pending_.emplace_back(std::move(code), std::move(closure));
      program_.functions.emplace_back();
    }
    return it->second;
  }

  std::optional<std::uint32_t> function_of_object(PyObject* fn) {
    VmFunctionTarget target = vmfunction_target(fn);
    if (!target.code) {
      PyErr_Clear();
      return std::nullopt;
    }
    return function_of(std::move(target.code), std::move(target.closure));
  }

  Value object_word(PyObject* obj, LocklessObject::Kind kind) {
    // Keyed by the object's address: a list bound to two global names gets one entry and one word,
    // so both names still denote the same object.
    const auto [it, added] = object_ids_.try_emplace(obj, static_cast<std::uint32_t>(program_.objects.size()));
    if (added) {
      LocklessObject o;
      // Borrowed, like the type objects: the program takes no reference, so whoever runs it must
      // hold the objects meanwhile, as run_batch does.
      o.object = obj;
      o.kind = kind;
      if (kind == LocklessObject::Kind::Builtin) {
        o.len = obj == len_;
        o.native = native_;
      }
      // A list can change while units run, so a short one is captured now, under the lock; the
      // caller later compares it with the snapshot. A tuple's items are fixed and need no capture.
      if (kind == LocklessObject::Kind::List && PyList_GET_SIZE(obj) <= static_cast<Py_ssize_t>(kLocklessSnapshotItems))
        take_lockless_snapshot(o);
      program_.objects.push_back(o);
    }
    // Types and objects share the pyobj word and are told apart by range: type 2 is the word 2,
    // while object 2 is kLocklessObjectWord + 2.
    return Value::pyobj(kLocklessObjectWord + it->second);
  }

  // Whether `obj`, read from the name `name`, is the interpreter's builtin
  // of that name among those a run calls on numbers (or `len`), not an
  // object a program bound to the name.
  bool numeric_builtin(const std::string& name, PyObject* obj) {
    // The name is part of the test: abs bound to another global name, say magnitude, is not in
    // this list and gets no word, even though the object is the builtin itself.
    static constexpr std::array<std::string_view, 8> kNumeric = {"abs", "bool", "float", "int",
                                                                 "len", "max",  "min",   "round"};
    if (std::find(kNumeric.begin(), kNumeric.end(), name) == kNumeric.end()) return false;
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* own = builtins ? PyObject_GetAttrString(builtins, name.c_str()) : nullptr;
    Py_XDECREF(builtins);
    if (!own) {
      PyErr_Clear();
      return false;
    }
    // Identity decides, so a program's own function stored under the name abs does not count as
    // the builtin.
    const bool same = own == obj;
    if (same && name == "len") len_ = own;
    using N = LocklessObject::Native;
    // Written even when the objects differ, so it means something only after a true result. bool,
    // len and round leave None here; len is marked by len_ instead.
    native_ = name == "abs" ? N::Abs : name == "min" ? N::Min : name == "max" ? N::Max
            : name == "int" ? N::Int : name == "float" ? N::Float : N::None;
    Py_DECREF(own);  // the builtins module keeps it
    return same;
  }

  std::optional<std::uint32_t> type_of(PyObject* obj) {
    if (const auto it = type_ids_.find(obj); it != type_ids_.end()) return it->second;
    auto state = bind::borrow<StructTypeState>(obj);
    if (!state) {
      PyErr_Clear();
      return std::nullopt;
    }
    LocklessType t;
    t.type_object = obj;
    t.nfields = static_cast<std::uint32_t>(state->field_names.size());
    bool plain_fields = state->field_type_params.empty();
    for (const auto& spec : state->field_types) plain_fields = plain_fields && spec.is_any();
    // A type that fails this still gets its entry, so its fields and methods can be resolved. Two
    // untyped fields, no abstract methods and no initialiser give nfields 2 and constructible
    // true; a declared type on one field makes it false.
    t.constructible = plain_fields && state->abstract_methods.empty() && !has_initializer(*state);
    const auto id = static_cast<std::uint32_t>(program_.types.size());
    program_.types.push_back(std::move(t));
    types_.push_back(obj);
    type_ids_[obj] = id;
    return id;
  }

  // What name n denotes on type t's objects.
  void resolve(std::size_t t, std::size_t n) {
    LocklessType& type = program_.types[t];
    // Both tables reach the full count of names, with -1 for a name that denotes nothing. Each
    // early return below leaves that -1 in place.
    type.field_of.resize(program_.names.size(), -1);
    type.method_of.resize(program_.names.size(), -1);
    const std::string& name = program_.names[n];
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!text) {
      PyErr_Clear();
      return;
    }
    const bool class_attribute = _PyType_Lookup(type_object_BriselStruct(), text) != nullptr;
    Py_DECREF(text);
    // An attribute of the class hides a field or method of the same name, so both entries stay -1
    // instead of naming the hidden one.
    if (class_attribute) return;
    PyObject* method = nullptr;
    {
      auto state = bind::borrow<StructTypeState>(types_[t]);
      if (!state) {
        PyErr_Clear();
        return;
      }
      for (std::size_t i = 0; i < state->field_names.size(); ++i) {
        if (state->field_names[i] == name) {
          program_.types[t].field_of[n] = static_cast<std::int32_t>(i);
          return;
        }
      }
      // The methods of the objects made: the shape's once there is one,
      // which the first call makes from the type's.
      if (state->shape) {
        auto shape = bind::borrow<StructShapeState>(state->shape);
        if (!shape) {
          PyErr_Clear();
          return;
        }
        method = shape->methods.find(name);
      } else {
        method = state->methods.find(name);
      }
      // The reference is taken while the borrowed state is still open; after the block nothing
      // else here keeps the method alive for function_of_object.
      if (method) Py_INCREF(method);
    }
    if (!method) return;
    if (is_vmfunction_instance(method)) {
      // This may queue a function not seen before, which is why build checks pending_ again after
      // resolving. A method that is no VM function stays at -1.
      if (const auto f = function_of_object(method)) program_.types[t].method_of[n] = static_cast<std::int32_t>(*f);
    }
    Py_DECREF(method);
  }

  std::unordered_map<std::string, Value> globals_;
  std::unordered_map<std::string, std::uint32_t> name_ids_;
  // By code and the closure it runs with.
  std::map<std::pair<const CodeObject*, const NativeClosureScope*>, std::uint32_t> function_ids_;
  std::unordered_map<const PyObject*, std::uint32_t> type_ids_;
  std::unordered_map<const PyObject*, std::uint32_t> object_ids_;
  PyObject* len_ = nullptr;
  LocklessObject::Native native_ = LocklessObject::Native::None;  // of the builtin numeric_builtin found
  std::vector<std::pair<SharedCode, SharedScope>> pending_;  // per program function, its code and closure
  const NativeClosureScope* translating_closure_ = nullptr;
  std::vector<PyObject*> types_;     // per program type, its object
  LocklessProgram program_;
};


// ---- nd_elements_keep_the_lock --------------------------------------------

// Methods of lists, dicts, sets, tuples and texts: none gives the lock up
// (a key function they call is a load the scan sees).
constexpr std::array<std::string_view, 38> kContainerMethods = {
    "add", "append", "clear", "copy", "count", "difference", "discard", "endswith", "extend", "find",
    "get", "index", "insert", "intersection", "isdigit", "items", "join", "keys", "lower", "lstrip",
    "pop", "popitem", "remove", "replace", "reverse", "rstrip", "setdefault", "sort", "split", "startswith",
    "strip", "symmetric_difference", "union", "update", "upper", "values", "title", "splitlines"};

// Exact type checks turn subclasses away, since their overridden methods could run other code. It
// judges both the broadcast's elements and the plain values module names hold.
bool plain_element(PyObject* e) {
  return PyLong_CheckExact(e) || PyFloat_CheckExact(e) || PyBool_Check(e) || e == Py_None || PyUnicode_CheckExact(e) ||
         PyList_CheckExact(e) || PyTuple_CheckExact(e) || PyDict_CheckExact(e) || PySet_CheckExact(e) ||
         Py_TYPE(e) == type_object_BriselStruct();
}

// One instance answers for one function, sharing what it has seen across the whole walk. Whatever
// the scan cannot follow counts as a no, and the first no ends it.
class LockScan {
 public:
  explicit LockScan(const GlobalsSnapshot& globals) {
    for (const auto& [name, v] : globals) globals_[name] = v;
  }

  // Whether `code` (run with `closure`) and what it reaches keep the lock.
  bool keeps(const SharedCode& code, const NativeClosureScope* closure) {
    // Marked before its body is read, so recursive functions end the walk. True for a repeat means
    // no new objection: the first visit's verdict still decides the whole.
    if (!seen_.insert({code.get(), closure}).second) return true;
    // Codes are counted once per closure: the 256th is still scanned, and the 257th makes the
    // answer false.
    if (++scanned_ > kMaxCodes) return false;
    const auto& ins = code->bytecode;
    // Per load of a module name: whether it names what a call may take.
    std::vector<bool> callable_load(ins.size(), false);
    for (std::size_t i = 0; i < ins.size(); ++i) {
      const brisel::vm::Instruction& in = ins[i];
      switch (in.opcode) {
        case VMOpCode::LoadScope:
        case VMOpCode::LoadGlobal: {
          if (in.arg >= code->names.size()) return false;
          const Named named = name_of(code->names[in.arg], closure);
          // Loading such a name is enough for a no, whether or not the code goes on to call it.
          if (named == Named::Unsafe) return false;
          callable_load[i] = named == Named::Callable;
          break;
        }
        case VMOpCode::Call:
        case VMOpCode::TailCall:
          if (!callee_is_load(ins, i, in.arg, callable_load)) return false;
          break;
        case VMOpCode::CallMethod: {
          // The argument packs two numbers: 0x00030002 is name 3 called with 2 arguments.
          if ((in.arg >> 16) >= code->names.size()) return false;
          const std::string& m = code->names[in.arg >> 16];
          // The method is judged by name, whatever the receiver. A struct's method name counts
          // once a load of its type has been scanned; before that, a name outside the container
          // list gives false.
          if (std::find(kContainerMethods.begin(), kContainerMethods.end(), m) == kContainerMethods.end() &&
              !struct_methods_.contains(m))
            return false;
          break;
        }
        case VMOpCode::CallKw: case VMOpCode::Breakpoint: case VMOpCode::Globals: case VMOpCode::Locals:
        case VMOpCode::NdMap: case VMOpCode::NdRecursion: case VMOpCode::Broadcast: case VMOpCode::Pragma:
        case VMOpCode::Exit:
          return false;
        default:
          break;
      }
    }
    // The functions it makes.
    for (const Value c : code->constants) {
      if (!c.is_pyobj()) continue;
      PyObject* obj = object_table().peek(c.index());
      if (!obj) continue;
      SharedCode inner = code_object_from_py(obj);
      if (!inner) {
        PyErr_Clear();
        continue;
      }
      // Scanned without a closure, so the names of a function made here are looked up in the
      // globals alone.
      if (!keeps(inner, nullptr)) return false;
    }
    while (!pending_.empty()) {
      auto [next, scope] = std::move(pending_.back());
      // Taken off the queue before the scan, because the nested keeps call pushes to and drains
      // this same queue. The local handles keep the code and scope alive meanwhile.
      pending_.pop_back();
      if (!keeps(next, scope.get())) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kMaxCodes = 256;
  enum class Named : std::uint8_t { Data, Callable, Unsafe };

  // What a module name holds, for the scan: a function or struct type
  // (their code scanned in turn), a pure builtin, data, or anything else.
  Named name_of(const std::string& name, const NativeClosureScope* closure) {
    if (closure) {
      if (const std::optional<Value> v = closure->lookup_native(name)) {
        const Named named = word_named(*v);
        release_owned_value(*v);
        return named;
      }
    }
    const auto it = globals_.find(name);
    // A name the snapshot lacks can still be a pure builtin; anything else unbound has nothing to
    // scan and gives Unsafe.
    if (it == globals_.end()) return brisel::jit::is_jit_pure_builtin(name) ? Named::Callable : Named::Unsafe;
    // A pure builtin's name still bound to a builtin of its own (a
    // function of the interpreter or a type), not to a function a
    // program put there.
    if (brisel::jit::is_jit_pure_builtin(name) && it->second.is_pyobj()) {
      PyObject* obj = object_table().peek(it->second.index());
      if (obj && (PyCFunction_Check(obj) || PyType_CheckExact(obj))) return Named::Callable;
    }
    return word_named(it->second);
  }

  // Callable is provisional: the function's code goes onto pending_, and the scan succeeds only if
  // that code passes too.
  Named word_named(Value v) {
    if (v.is_vmfunc()) {
      const FunctionTable* table = current_tables().functions;
      if (!table || v.index() >= table->entries.size() || !table->entries[v.index()].code) return Named::Unsafe;
      pending_.emplace_back(table->entries[v.index()].code, table->entries[v.index()].closure);
      return Named::Callable;
    }
    if (!v.is_pyobj()) return Named::Data;
    PyObject* obj = object_table().peek(v.index());
    if (!obj) return Named::Unsafe;
    if (is_vmfunction_instance(obj)) {
      VmFunctionTarget target = vmfunction_target(obj);
      if (!target.code) {
        PyErr_Clear();
        return Named::Unsafe;
      }
      pending_.emplace_back(std::move(target.code), std::move(target.closure));
      return Named::Callable;
    }
    if (Py_TYPE(obj) == type_object_BriselStructType()) return struct_type(obj) ? Named::Callable : Named::Unsafe;
    // Data may be loaded and passed around, but a call on it fails, since callable_load stays
    // false for its load.
    return plain_element(obj) ? Named::Data : Named::Unsafe;
  }

  // A struct type's methods: each a VM function, scanned in turn.
  bool struct_type(PyObject* obj) {
    // A repeat can answer true because a type refused the first time has already ended the scan
    // through Unsafe.
    if (!types_.insert(obj).second) return true;
    auto state = bind::borrow<StructTypeState>(obj);
    if (!state) {
      PyErr_Clear();
      return false;
    }
    if (has_initializer(*state)) return false;
    for (const MethodMap* map : {&state->methods, &state->static_methods}) {
      for (const auto& [name, fn] : map->entries()) {
        if (!is_vmfunction_instance(fn)) return false;
        VmFunctionTarget target = vmfunction_target(fn);
        if (!target.code) {
          PyErr_Clear();
          return false;
        }
        struct_methods_.insert(std::string(name));
        pending_.emplace_back(std::move(target.code), std::move(target.closure));
      }
    }
    return true;
  }

  // Whether the callee of the call at `at` (below its argc arguments) was
  // pushed by a load of a name that a call may take, found by walking back
  // over straight code of fixed stack effects.
  static bool callee_is_load(const std::vector<brisel::vm::Instruction>& ins, std::size_t at, std::uint32_t argc,
                             const std::vector<bool>& callable_load) {
    // For f(a, 1) the depth starts at 2. Walking back, the load of 1 makes it 1 and the load of a
    // makes it 0; the load of f then pushes one value, 0 is below 1, and f's entry in
    // callable_load is the answer.
    std::int64_t depth = argc;  // of the callee, from the top before `at`
    for (std::size_t j = at; j-- > 0;) {
      const brisel::vm::Instruction& in = ins[j];
      // Past a jump or a terminator the instructions are no longer one straight run, so the stack
      // count would prove nothing.
      if (brisel::vm::carries_jump(in.opcode) || brisel::vm::is_terminator(in.opcode)) return false;
      std::int64_t pops, pushes;
      switch (in.opcode) {
        // The arguments and the callee below them come off, and one result goes on.
        case VMOpCode::Call: case VMOpCode::TailCall: pops = in.arg + 1; pushes = 1; break;
        case VMOpCode::CallMethod: pops = (in.arg & 0xFFFF) + 1; pushes = 1; break;
        case VMOpCode::BuildList: case VMOpCode::BuildTuple: case VMOpCode::BuildString:
          pops = in.arg;
          pushes = 1;
          break;
        default: {
          if (!brisel::vm::is_opcode_byte(static_cast<std::uint8_t>(in.opcode))) return false;
          const auto& row = brisel::vm::opcode_info(in.opcode);
          // Without a fixed effect the depth cannot be carried further back.
          if (row.pops == brisel::vm::kVariableEffect || row.pushes == brisel::vm::kVariableEffect) return false;
          pops = row.pops;
          pushes = row.pushes;
        }
      }
      // The callee is among the values this instruction pushed. For anything but a name load the
      // entry is still false, so calling the result of another call, as in f()(x), is refused.
      if (depth < pushes) return callable_load[j];
      // Undoes the instruction's effect. In f(g(x)) the depth before the outer call is 1; the
      // inner call pops 2 and pushes 1, making it 2, and the loads of x and g bring it to 0 at f.
      depth += pops - pushes;
    }
    return false;
  }

  std::unordered_map<std::string, Value> globals_;
  std::set<std::pair<const CodeObject*, const NativeClosureScope*>> seen_;
  std::set<const PyObject*> types_;
  std::set<std::string> struct_methods_;
  std::vector<std::pair<SharedCode, SharedScope>> pending_;
  std::size_t scanned_ = 0;
};

}  // namespace nd_lockless_program_detail

std::optional<LocklessProgram> nd_lockless_program(PyObject* func, const GlobalsSnapshot& globals) {
  if (!is_vmfunction_instance(func)) return std::nullopt;
  VmFunctionTarget target = vmfunction_target(func);
  if (!target.code) {
    PyErr_Clear();
    return std::nullopt;
  }
  return nd_lockless_program_detail::Builder(globals).build(std::move(target.code), std::move(target.closure), 1);
}

// Nodes must come after those their fields refer to, since a struct field's index picks from the
// objects already made. With node 0 as P(1, 2) and node 1 as Q(node 0, 3), P exists when Q's
// arguments are filled. A node used by two fields becomes one shared object.
PyObject* lockless_graph_object(const LocklessProgram& program, const LocklessGraph& graph) {
  std::vector<PyObject*> made;
  made.reserve(graph.nodes.size());
  auto drop = [&] {
    for (PyObject* o : made) Py_DECREF(o);
  };
  for (const LocklessGraph::Node& node : graph.nodes) {
    PyObject* args = PyTuple_New(static_cast<Py_ssize_t>(node.fields.size()));
    if (!args) {
      drop();
      return nullptr;
    }
    for (std::size_t i = 0; i < node.fields.size(); ++i) {
      const Value f = node.fields[i];
      PyObject* item = f.is_struct() ? Py_NewRef(made[f.index()]) : value_to_py(f);
      if (!item) {
        Py_DECREF(args);
        drop();
        return nullptr;
      }
      // The tuple takes over the item's reference, so dropping args releases the items as well,
      // also when only some slots were filled.
      PyTuple_SET_ITEM(args, static_cast<Py_ssize_t>(i), item);
    }
    PyObject* obj = PyObject_Call(program.types[node.type].type_object, args, nullptr);
    Py_DECREF(args);
    if (!obj) {
      drop();
      return nullptr;
    }
    made.push_back(obj);
  }
  // The root's new reference comes before drop, which gives up the one made holds; other nodes
  // survive through the objects that contain them.
  PyObject* root = Py_NewRef(made[graph.root]);
  drop();
  return root;
}

bool nd_elements_keep_the_lock(PyObject* func, const GlobalsSnapshot& globals, const std::vector<PyObject*>& elements) {
  using namespace nd_lockless_program_detail;
  for (PyObject* e : elements) {
    if (!plain_element(e)) return false;
  }
  if (!is_vmfunction_instance(func)) return false;
  VmFunctionTarget target = vmfunction_target(func);
  if (!target.code) {
    PyErr_Clear();
    return false;
  }
  // target owns the code and closure during the scan, which receives the closure as a bare
  // pointer.
  return LockScan(globals).keeps(target.code, target.closure.get());
}

}  // namespace brisel::kiln::vm
