// CallMethod: the callable a name denotes on a receiver, called with or
// without the receiver first, without a bound-method object in between.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel_core/src/common/text.h"

#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/frame/bind_args.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/ops/collections.h"
#include "brisel_kiln/src/vm/ops/dict_entries.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/ops/py_ref.h"
#include "brisel_kiln/src/vm/ops/tuple_items.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/structs/super_proxy.h"
#include "brisel_kiln/src/vm/structs/union_object.h"
#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/py_interop/plugin_objects.h"
#include "brisel_kiln/src/vm/py_interop/plugin_values.h"
#include "brisel_kiln/src/loader/module_namespace.h"
#include "brisel_vm/src/host/plugin_calls.h"

namespace brisel::kiln::vm {
namespace method_calls_detail {

void drop_call_args(std::span<const Value> values) {
  for (Value v : values) release_owned_value(v);
}

// The receiver and the arguments of a call in one run, in room on the
// stack for the usual few.
class CallArgs {
 public:
  CallArgs(Value first, std::span<const Value> rest) : n_(rest.size() + 1) {
    Value* out = room_.make(n_);
    out[0] = first;
    std::copy(rest.begin(), rest.end(), out + 1);
  }
  std::span<const Value> span() { return {room_.data(), n_}; }

 private:
  ValueRoom room_;
  std::size_t n_;
};

// Calls `fn` (borrowed) through Python with the argument values (taken),
// after `first` (borrowed) when given, by vectorcall from a buffer on the
// stack for the usual few arguments.
HostResult<Value> call_python(PyObject* fn, std::span<const Value> args, PyObject* first = nullptr) {
  constexpr std::size_t kInline = 8;
  PyObject* inline_args[kInline];
  std::vector<PyObject*> heap_args;
  const std::size_t lead = first ? 1 : 0;
  const std::size_t n = args.size();
  PyObject** argv = inline_args;
  if (lead + n > kInline) {
    heap_args.resize(lead + n);
    argv = heap_args.data();
  }
  if (first) argv[0] = first;
  PyObject** const made_args = argv + lead;
  std::size_t made = 0;
  for (; made < n; ++made) {
    // A float (the argument of most math functions) holds no reference:
    // its object is made at once.
    made_args[made] = args[made].is_float() ? PyFloat_FromDouble(args[made].as_double()) : value_to_py_taking(args[made]);
    if (!made_args[made]) break;
  }
  // The converted values gave up their references (a failed one too); the
  // rest are dropped.
  drop_call_args(args.subspan(made < n ? made + 1 : n));
  PyObject* result = nullptr;
  if (made == n) result = PyObject_Vectorcall(fn, argv, lead + n, nullptr);
  for (std::size_t i = 0; i < made; ++i) Py_DECREF(made_args[i]);
  if (result && Py_IS_TYPE(result, &PyFloat_Type)) {
    // A float result is its number, as its conversion would give it.
    const Value v = Value::from_double(PyFloat_AS_DOUBLE(result));
    Py_DECREF(result);
    return v;
  }
  return value_of_result(result);
}

// The method table entry of a symbol's text (new reference), or null.
PyObject* lookup_symbol_method(const VM& vm, std::string_view name, std::uint32_t symbol) {
  TypeMethodTable* methods = current_tables().type_methods;
  const std::string* text = vm.symbol_table.name(symbol);
  if (!methods || !text) return nullptr;
  auto table = methods->lookup(*text);
  if (!table) return nullptr;
  PyObject* fn = table->find(name);
  return fn ? Py_NewRef(fn) : nullptr;
}

// A method that is a function object of the VM's own function table can be
// entered through that entry, as the inline call enters a VmFunc: no code
// share, no borrow of the function object. What the object runs is read
// once and kept here, with the entry it was found to match; a hit checks
// that the entry still holds that code and closure. The cache holds a
// reference to each function object, so an address is never a stale one.
struct MethodEntry {
  PyObject* fn = nullptr;
  const FunctionTable* table = nullptr;
  std::uint64_t table_id = 0;
  std::uint32_t index = 0;
  const CodeObject* code = nullptr;
  const void* closure = nullptr;
};

MethodEntry& method_entry_slot(PyObject* fn) {
  static MethodEntry entries[64];
  return entries[(reinterpret_cast<std::uintptr_t>(fn) >> 4) & 63];
}

// Whether the function-table entry that `m` (a MethodEntry or a struct
// type's MethodSlot) names still runs the code and closure it recorded.
template <class EntryRecord>
bool entry_matches(const EntryRecord& m, const FunctionTable& table) {
  if (m.table != &table || m.table_id != table.id || m.index >= table.entries.size()) return false;
  const FunctionEntry& e = table.entries[m.index];
  return e.code.get() == m.code && static_cast<const void*>(e.closure.get()) == m.closure;
}

// The function-table entry `fn` (borrowed) runs, when it runs one without
// a variadic parameter; null otherwise (the general call decides then).
const FunctionEntry* method_function_entry(const VM& vm, PyObject* fn) {
  const FunctionTable* table = vm.function_table.get();
  if (!table) return nullptr;
  MethodEntry& slot = method_entry_slot(fn);
  if (slot.fn == fn && entry_matches(slot, *table)) {
    // The entry runs: what it reaches may be handed to a word.
    table->note_named(table->entries[slot.index]);
    return &table->entries[slot.index];
  }
  if (!is_vmfunction_instance(fn)) return nullptr;
  const std::optional<VmFunctionOrigin> origin = vmfunction_origin(fn);
  if (!origin || !table->names_entry(origin->table_id, origin->index)) return nullptr;
  const FunctionEntry& e = table->entries[origin->index];
  if (!e.code || e.code->vararg_idx >= 0) return nullptr;
  VmFunctionTarget target = vmfunction_target(fn);
  if (!target.code) {
    PyErr_Clear();  // the general call meets the same failure and reports it
    return nullptr;
  }
  if (target.code.get() != e.code.get() || target.closure.get() != e.closure.get()) return nullptr;
  Py_INCREF(fn);
  Py_XDECREF(slot.fn);
  slot = MethodEntry{fn, table, table->id, origin->index, e.code.get(), e.closure.get()};
  return &e;
}

// Pushes the frame of `entry` with `args` (taken) bound by the general
// binder: the parameters take the first ones, the surplus is released,
// missing parameters take their defaults.
CallResult enter_method_entry(VM& vm, const FunctionEntry& entry, std::span<const Value> args) {
  CodeObject* target = entry.code.get();
  Frame* pushed = vm.frames.push_lent(target);
  if (!pushed) {
    release_owned_values(args, vm.struct_registry.get());
    return unexpected(recursion_limit_error());
  }
  Frame& callee = *pushed;
  bind_arguments(callee, vm.struct_registry.get(), args, nullptr);
  if (entry.closure) callee.closure.lend(entry.closure.get());
  push_call_info(vm, *target);
  CallStep step;
  step.entered = true;
  return step;
}

}  // namespace method_calls_detail

std::optional<CallResult> enter_method_function(VM& vm, PyObject* fn, std::span<const Value> args) {
  using namespace method_calls_detail;
  const FunctionEntry* entry = method_function_entry(vm, fn);
  if (!entry) return std::nullopt;
  CallResult step = enter_method_entry(vm, *entry, args);
  if (step && step->entered) {
    if (auto equipped = equip_method_frame(vm, fn, std::nullopt); !equipped)
      return CallResult(unexpected(std::move(equipped.error())));
  }
  return step;
}

void forget_method_entry(PyObject* fn) {
  method_calls_detail::MethodEntry& slot = method_calls_detail::method_entry_slot(fn);
  if (slot.fn != fn) return;
  slot = method_calls_detail::MethodEntry{};
  Py_DECREF(fn);
}

namespace method_calls_detail {

// A call of a method with its receiver first: the entered frame gets its
// super proxy, for `owner` when given (a call through a proxy), else for the
// type that supplies the method.
struct MethodSite {
  std::optional<std::string> owner;
};

// The call of `fn` (borrowed): its frame entered when it is a function
// object and entering is allowed, else through Python.
CallResult call_callable(VM& vm, PyObject* fn, std::span<const Value> args, bool may_enter,
                         const MethodSite* method = nullptr) {
  if (may_enter) {
    std::optional<CallResult> step;
    if (const FunctionEntry* entry = method_function_entry(vm, fn)) step = enter_method_entry(vm, *entry, args);
    else step = enter_function_object(vm, fn, args);
    if (step) {
      if (method && *step && (*step)->entered) BRISEL_TRY_VOID(equip_method_frame(vm, fn, method->owner));
      return std::move(*step);
    }
  }
  BRISEL_TRY(v, call_python(fn, args));
  CallStep step;
  step.result = v;
  return step;
}

CallResult as_step(HostResult<Value> r) {
  if (!r) return unexpected(std::move(r.error()));
  CallStep step;
  step.result = *r;
  return step;
}

CallResult call_on_struct(VM& vm, Value receiver, std::string_view name, std::span<const Value> args, bool may_enter) {
  StructRegistry& reg = *vm.struct_registry;
  auto fail = [&](std::string text) -> CallResult {
    release_owned_value(receiver, &reg);
    drop_call_args(args);
    return unexpected(VMError::runtime_error(std::move(text)));
  };
  // The type and, for a field, its word: no copy of the fields.
  const auto type_id = reg.type_id_of(receiver.index());
  if (!type_id) return fail("invalid struct instance index " + std::to_string(receiver.index()));
  const StructType* type = reg.type(*type_id);
  if (!type) return fail("invalid struct type index " + std::to_string(*type_id));
  const StructType::Member member = type->member(name);
  if (const auto word = member.field >= 0 ? reg.field_word(receiver.index(), static_cast<std::size_t>(member.field))
                                          : std::nullopt) {
    PyObject* fn = value_to_py(*word);
    release_owned_value(receiver, &reg);
    if (!fn) {
      drop_call_args(args);
      return unexpected(vm_error_from_pending_pyerr());
    }
    auto r = call_callable(vm, fn, args, may_enter);
    Py_DECREF(fn);
    return r;
  }
  if (PyObject* fn = member.method) {
    Py_INCREF(fn);
    CallArgs all(receiver, args);
    const MethodSite site;
    auto r = call_callable(vm, fn, all.span(), may_enter, &site);
    Py_DECREF(fn);
    return r;
  }
  if (PyObject* fn = member.static_method) {
    Py_INCREF(fn);
    release_owned_value(receiver, &reg);
    auto r = call_callable(vm, fn, args, may_enter);
    Py_DECREF(fn);
    return r;
  }
  return fail(struct_attribute_error(*type, name));
}

// The interned str of a method name (borrowed; kept for the process), or
// null with a Python error set. Method names come from code objects, so
// the set stays small. A call site asks with the same name text every time:
// a small cache keyed by the text's address answers before the map is
// hashed. The text is compared with the map's own copy of the name, since a
// freed code object's storage can come back holding another name at the
// same address.
PyObject* interned_name(std::string_view name) {
  struct Recent {
    const char* data = nullptr;
    const std::string* text = nullptr;  // the map's key, never freed
    PyObject* str = nullptr;
  };
  static Recent recent[64];
  Recent& slot = recent[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3) & 63];
  if (slot.text && slot.data == name.data() && *slot.text == name) return slot.str;
  static auto* names = new std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>>();
  auto it = names->find(name);
  if (it == names->end()) {
    PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!s) return nullptr;
    PyUnicode_InternInPlace(&s);
    it = names->emplace(std::string(name), s).first;
  }
  PyObject* s = it->second;
  slot = Recent{name.data(), &it->first, s};
  return s;
}

// The interned names of the methods called on builtin objects without
// calling Python at all.
struct KnownNames {
  PyObject* append;
  PyObject* get;
};
const KnownNames* known_names() {
  static const KnownNames* names = []() -> const KnownNames* {
    auto* k = new KnownNames{interned_name("append"), interned_name("get")};
    if (!k->append || !k->get) {
      PyErr_Clear();
      return nullptr;
    }
    return k;
  }();
  return names;
}

// list.append of `item` (taken) to `list`; the answer is append_answer's.
inline int append_taking(PyObject* list, PyObject* item) {
  if (!item) return -1;  // not converted: the error is set
  const int rc = PyList_Append(list, item);
  Py_DECREF(item);
  return rc;
}
inline HostResult<Value> append_answer(int rc) {
  if (rc < 0) return unexpected(vm_error_from_pending_pyerr());
  return Value::nil();
}

// What dict.get answers after its lookup (`rc` and `found` as
// PyDict_GetItemRef gave them), the default `fallback` taken.
__attribute__((always_inline)) inline HostResult<Value> dict_get_answer(int rc, PyObject* found, Value fallback) {
  if (rc != 0) {
    release_owned_value(fallback);
    return value_of_result(rc > 0 ? found : nullptr);
  }
  // The default is the answer: an immediate word is what its round trip
  // through Python would give back; anything else takes that trip.
  if (!value_is_counted(fallback) && !fallback.is_symbol() && !fallback.is_vmfunc()) return fallback;
  return value_of_result(value_to_py_taking(fallback));
}

// list.append and dict.get on an exact list or dict, with what the method
// itself would answer, `args` taken. Nullopt: not one of these; `args` then
// stay the caller's.
std::optional<HostResult<Value>> call_known_method(PyObject* obj, PyObject* key, std::span<const Value> args) {
  const KnownNames* known = known_names();
  if (!known) return std::nullopt;
  if (key == known->append && args.size() == 1 && PyList_CheckExact(obj)) {
    return append_answer(append_taking(obj, value_to_py_taking(args[0])));
  }
  if (key == known->get && (args.size() == 1 || args.size() == 2) && PyDict_CheckExact(obj)) {
    PyObject* k = value_to_py_taking(args[0]);
    if (!k) {
      if (args.size() == 2) release_owned_value(args[1]);
      return HostResult<Value>(unexpected(vm_error_from_pending_pyerr()));
    }
    PyObject* found = nullptr;
    const int rc = PyDict_GetItemRef(obj, k, &found);
    Py_DECREF(k);
    return dict_get_answer(rc, found, args.size() == 2 ? args[1] : Value::nil());
  }
  return std::nullopt;
}

// A method of an exact builtin str, list, dict, tuple or set: the type's
// method descriptor called with the receiver first, as Python's own method
// calls do, without the bound method the attribute read would make.
// `args` taken; nullopt when the name is not such a method, and `args` then
// stay the caller's.
std::optional<HostResult<Value>> call_builtin_method(PyObject* obj, PyObject* key, std::span<const Value> args) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type != &PyUnicode_Type && type != &PyList_Type && type != &PyDict_Type && type != &PyTuple_Type &&
      type != &PySet_Type) {
    return std::nullopt;
  }
  if (auto r = call_known_method(obj, key, args)) return r;
  PyObject* descr = _PyType_Lookup(type, key);
  if (!descr || !PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) return std::nullopt;
  Py_INCREF(descr);
  auto r = call_python(descr, args, obj);
  Py_DECREF(descr);
  return r;
}

// A method reached through a super proxy, called with the proxy's instance
// first: its frame entered on this VM with a proxy that goes on past the
// method's owner. `args` taken.
CallResult call_through_super(VM& vm, PyObject* proxy, std::string_view name, std::span<const Value> args) {
  auto fail = [&](VMError e) -> CallResult {
    drop_call_args(args);
    return unexpected(std::move(e));
  };
  std::optional<SuperMethod> found = super_proxy_method(proxy, name);
  if (!found) return fail(VMError::runtime_error("super has no method '" + std::string(name) + "'"));
  PyRef fn(found->fn);
  PyRef instance(found->instance);
  StructRegistry* reg = vm.struct_registry.get();
  Value receiver = Value::nil();
  if (found->handle && reg && found->registry_id == vm.struct_registry_id && reg->is_live(*found->handle)) {
    reg->incref(*found->handle);
    receiver = Value::struct_handle(*found->handle);
  } else if (auto v = value_from_py(instance.get())) {
    receiver = *v;
  } else {
    return fail(vm_error_from_pending_pyerr());
  }
  CallArgs all(receiver, args);
  const MethodSite site{std::move(found->owner)};
  return call_callable(vm, fn.get(), all.span(), true, &site);
}

// A method of a native plugin object: its arguments cross as plugin words
// (through their Python forms), and the plugin's method callback runs
// without the interpreter lock. `args` taken.
__attribute__((noinline, cold)) CallResult call_on_plugin_object(PyObject* obj, std::string_view name,
                                                                  std::span<const Value> args) {
  auto fail = [&](std::string text) -> CallResult {
    drop_call_args(args);
    return unexpected(VMError::runtime_error(std::move(text)));
  };
  std::optional<standalone::PureValue> word = native_plugin_object_word(obj);
  std::optional<standalone::PluginObjectParts> parts = word ? standalone::plugin_object_parts(*word) : std::nullopt;
  if (!parts) {
    PyErr_Clear();
    return fail("invalid plugin object");
  }
  const standalone::ObjectCallbacks& cb = parts->callbacks;
  if (!cb.call_method) return fail("plugin object has no method '" + std::string(name) + "'");
  std::vector<standalone::PureValue> words;
  words.reserve(args.size());
  auto release_words = [&] {
    for (standalone::PureValue w : words) standalone::decref(w);
  };
  for (Value arg : args) {
    PyObject* py = value_to_py(arg);
    std::optional<standalone::PureValue> w = py ? value_to_plugin(py) : std::nullopt;
    Py_XDECREF(py);
    if (!w) {
      PyObject* exc = PyErr_GetRaisedException();
      std::string text = exc ? py_error_message(exc) : std::string("cannot pass value to a native plugin");
      Py_XDECREF(exc);
      release_words();
      return fail(std::move(text));
    }
    words.push_back(*w);
  }
  drop_call_args(args);
  auto r = call_plugin_method_nogil(parts->handle, cb.call_method, name, words, cb, parts->library);
  release_words();
  if (!r) return unexpected(VMError::runtime_error(std::move(r.error())));
  PyObject* result = value_from_plugin(*r);
  return as_step(value_of_result(result));
}

CallResult call_on_python(VM& vm, PyObject* obj, std::string_view name, std::span<const Value> args,
                          bool may_enter) {
  auto fail = [&](VMError e) -> CallResult {
    drop_call_args(args);
    return unexpected(std::move(e));
  };
  if (PyObject* key = interned_name(name)) {
    if (auto r = call_builtin_method(obj, key, args)) return as_step(std::move(*r));
  } else {
    PyErr_Clear();  // asked again below, where a failure is reported
  }
  if (auto it = vm.struct_type_index.find(obj); it != vm.struct_type_index.end()) {
    const StructType* type = vm.struct_registry ? vm.struct_registry->type(it->second) : nullptr;
    if (!type) return fail(VMError::runtime_error("invalid struct type index " + std::to_string(it->second)));
    PyObject* fn = type->static_methods.find(name);
    if (!fn) return fail(VMError::runtime_error(struct_attribute_error(*type, name)));
    // A static method runs on this VM, as it does through an instance.
    Py_INCREF(fn);
    auto r = call_callable(vm, fn, args, true);
    Py_DECREF(fn);
    return r;
  }
  // A union's variant with fields is a struct type of this VM: built here,
  // its payload kept as the words it is, not converted to Python and back
  // (which would copy a cons list's whole tail at every cell).
  if (may_enter && !vm.struct_type_index.empty()) {
    PyRef variant(union_variant_type(obj, name));
    if (auto it = variant.get() ? vm.struct_type_index.find(variant.get()) : vm.struct_type_index.end();
        it != vm.struct_type_index.end()) {
      Frame& caller = vm.frames.top();
      BRISEL_TRY(call, call_struct_type(vm, it->second, std::vector<Value>(args.begin(), args.end()), {}, nullptr,
                                        [&caller](Value v) { caller.stack.push_back(v); }));
      CallStep step;
      if (call.init_entered) step.entered = true;
      else step.result = call.instance;
      return step;
    }
  }
  PyTypeObject* proxy_type = type_object_SuperProxy();
  if (proxy_type && PyObject_TypeCheck(obj, proxy_type)) return call_through_super(vm, obj, name, args);
  if (is_native_plugin_object_type(Py_TYPE(obj))) return call_on_plugin_object(obj, name, args);
  PyObject* fn = nullptr;
  if (PyObject* key = interned_name(name)) fn = PyObject_GetAttr(obj, key);
  if (!fn) {
    PyObject* exc = PyErr_GetRaisedException();
    const std::string message = exc ? py_error_display(exc) : std::string();
    Py_XDECREF(exc);
    return fail(VMError::runtime_error(attribute_error_with_suggestion(obj, name, message)));
  }
  auto r = call_python(fn, args);
  Py_DECREF(fn);
  return as_step(std::move(r));
}

}  // namespace method_calls_detail

using namespace method_calls_detail;

namespace method_calls_detail {

// The math module's own sqrt, found once and kept (null when it cannot be).
PyObject* math_sqrt_function() {
  static PyObject* const real = [] {
    PyObject* math = PyImport_ImportModule("math");
    PyObject* f = math ? PyObject_GetAttrString(math, "sqrt") : nullptr;
    Py_XDECREF(math);
    if (!f) PyErr_Clear();
    return f;
  }();
  return real;
}

// The last module namespace found to name the math module's sqrt, held so
// that its address names no other object. A namespace's snapshot never
// changes, so the answer stays true while it lives.
PyObject* sqrt_namespace = nullptr;

// Whether `obj` is a namespace whose `sqrt` is the math module's (it then
// becomes sqrt_namespace).
__attribute__((noinline)) bool names_math_sqrt(PyObject* obj) {
  PyObject* real = math_sqrt_function();
  if (!real || loader::module_namespace_public_attr(obj, "sqrt") != real) return false;
  Py_XSETREF(sqrt_namespace, Py_NewRef(obj));
  return true;
}

// `math.sqrt(x)` of a float or an Int x that is not negative (or a NaN),
// where `math` is a namespace whose sqrt is the math module's own: the
// root taken here, as that function takes it (a negative x, whose error
// the function reports, and everything else is nullopt, nothing done).
std::optional<HostResult<Value>> namespace_sqrt(const Value* operands, bool taking) {
  const Value receiver = operands[0];
  const Value arg = operands[1];
  if (!receiver.is_pyobj() || !(arg.is_float() || arg.is_int())) return std::nullopt;
  const double x = arg.is_float() ? arg.as_double() : static_cast<double>(arg.as_int());
  if (x < 0.0) return std::nullopt;
  ObjectTable* table = made_object_table();
  if (__builtin_expect(table == nullptr, 0)) return std::nullopt;
  if (taking) {
    PyObject* obj;
    bool last;
    const int took =
        table->try_take_if(receiver.index(), [](PyObject* o) { return o == sqrt_namespace; }, &obj, &last);
    if (took < 0) return std::nullopt;
    if (took == 0) {
      // Another namespace, or the first call: asked once, then taken.
      PyObject* peeked = table->peek(receiver.index());
      if (!peeked || !names_math_sqrt(peeked)) return std::nullopt;
      release_holding_gil(receiver, nullptr);
    } else if (last) {
      Py_DECREF(obj);
    }
  } else {
    PyObject* obj = table->peek(receiver.index());
    if (!obj || (obj != sqrt_namespace && !names_math_sqrt(obj))) return std::nullopt;
  }
  return HostResult<Value>(Value::from_double(std::sqrt(x)));
}

std::optional<HostResult<Value>> str_replace_absent(const Value* operands);
inline unsigned strip_ends(std::string_view name);
std::optional<HostResult<Value>> str_strip_direct(ObjectTable* table, Value receiver, PyObject* self,
                                                  std::span<const Value> args, unsigned ends, bool taking);

// call_method_fast, or with the operands borrowed when not `taking`.
std::optional<HostResult<Value>> call_method_common(std::string_view name, const Value* operands, std::size_t argc,
                                                    bool taking) {
  const Value receiver = operands[0];
  if (!receiver.is_pyobj()) return std::nullopt;
  // The names compared by length first, then at a fixed size (inline,
  // where a compare of views is a call).
  if (argc == 1 && name.size() == 4 && std::memcmp(name.data(), "sqrt", 4) == 0) {
    return namespace_sqrt(operands, taking);
  }
  if (taking && argc == 2 && name.size() == 7 && std::memcmp(name.data(), "replace", 7) == 0) {
    return str_replace_absent(operands);
  }
  const bool get = (argc == 1 || argc == 2) && name.size() == 3 && std::memcmp(name.data(), "get", 3) == 0;
  if (!get && !(argc == 1 && name.size() == 6 && std::memcmp(name.data(), "append", 6) == 0)) {
    // `w.strip(".,")` on the slots where they lie (the hot loop's borrowed
    // group): no code runs, so nothing needs holding.
    if (taking || argc != 1) return std::nullopt;
    const unsigned ends = strip_ends(name);
    if (!ends) return std::nullopt;
    ObjectTable* const t = made_object_table();
    // Attached to the interpreter, which orders the table's moves.
#ifdef Py_GIL_DISABLED
    PyObject* const self = __builtin_expect(t != nullptr, 1) ? t->peek(receiver.index()) : nullptr;
#else
    PyObject* const self = __builtin_expect(t != nullptr, 1) ? t->peek_attached(receiver.index()) : nullptr;
#endif
    if (!self || !PyUnicode_CheckExact(self)) return std::nullopt;
    return str_strip_direct(t, receiver, self, std::span<const Value>(operands + 1, 1), ends, false);
  }
  const Value fallback = get && argc == 2 ? operands[2] : Value::nil();
  // A borrowed key and receiver are held across the lookup, whose key
  // comparisons may run Python code that nothing keeps from their owners
  // (append runs none); a counted default would be read after the lookup,
  // so it is declined.
  if (!taking && value_is_counted(fallback)) return std::nullopt;
  if (taking && operands[1].is_pyobj()) {
    // The receiver and a handle operand given up together, under one lock.
    PyTypeObject* const want = get ? &PyDict_Type : &PyList_Type;
    ObjectTable* t = made_object_table();
    PyObject* obj;
    PyObject* arg;
    bool last_obj;
    bool last_arg;
    if (__builtin_expect(t != nullptr, 1) &&
        t->try_take_two_if(receiver.index(), operands[1].index(), [want](PyObject* o) { return Py_TYPE(o) == want; },
                           &obj, &arg, &last_obj, &last_arg)) {
      if (!last_obj) Py_INCREF(obj);
      if (!last_arg) Py_INCREF(arg);
      if (!get) {
        const int rc = append_taking(obj, arg);
        Py_DECREF(obj);
        return append_answer(rc);
      }
      PyObject* found = nullptr;
      const int rc = PyDict_GetItemRef(obj, arg, &found);
      Py_DECREF(arg);
      Py_DECREF(obj);
      return dict_get_answer(rc, found, fallback);
    }
  }
  ObjectTable& table = object_table();
  // A borrowed handle key is read with the receiver, under one lock.
  PyObject* key_obj = nullptr;
  PyObject* obj;
  if (taking || !get || !operands[1].is_pyobj() ||
      !table.try_peek_two(receiver.index(), operands[1].index(), &obj, &key_obj)) {
    key_obj = nullptr;
    obj = table.peek(receiver.index());
  }
  if (!obj || Py_TYPE(obj) != (get ? &PyDict_Type : &PyList_Type)) return std::nullopt;
  if (!get) {
    const int rc = append_taking(obj, taking ? value_to_py_taking(operands[1]) : value_to_py(operands[1]));
    if (taking) release_holding_gil(receiver, nullptr);
    return append_answer(rc);
  }
  if (key_obj && Py_TYPE(key_obj) == &PyUnicode_Type) {
    // A str key looked up where it lies in a table of strs: no comparison
    // runs, so nothing needs holding.
    PyObject** slot;
    const StrKeyLookup where = find_str_entry_by_text(obj, key_obj, &slot);
    if (where == StrKeyLookup::Found) {
      // A number, None or a bool is its word; anything else converts as
      // the lookup's own result would.
      if (Value word; tuple_item_word(*slot, &word) == 1) return HostResult<Value>(word);
      return dict_get_answer(1, Py_NewRef(*slot), fallback);
    }
    if (where == StrKeyLookup::Absent) return dict_get_answer(0, nullptr, fallback);
  }
  if (operands[1].is_int()) {
    // An Int key looked up in the dict's table by its value: no key object
    // made, no comparison that could run code. The answer is made before
    // the receiver goes.
    const StrKeySlot at = find_int_slot(obj, operands[1].as_int());
    if (at.where == StrKeyLookup::Found || at.where == StrKeyLookup::Absent) {
      std::optional<HostResult<Value>> answer;
      if (at.where == StrKeyLookup::Absent) {
        answer = dict_get_answer(0, nullptr, fallback);
      } else if (Value word; tuple_item_word(*at.value, &word) == 1) {
        release_owned_value(fallback);
        answer = HostResult<Value>(word);
      } else {
        answer = dict_get_answer(1, Py_NewRef(*at.value), fallback);
      }
      if (taking) release_holding_gil(receiver, nullptr);
      return answer;
    }
  }
  PyObject* k = key_obj ? Py_NewRef(key_obj) : item_key_object(operands[1], taking);
  if (!k) return std::nullopt;
  if (!taking) Py_INCREF(obj);
  PyObject* found = nullptr;
  const int rc = PyDict_GetItemRef(obj, k, &found);
  Py_DECREF(k);
  if (taking) release_holding_gil(receiver, nullptr);
  else Py_DECREF(obj);
  return dict_get_answer(rc, found, fallback);
}

}  // namespace method_calls_detail

std::optional<HostResult<Value>> call_method_fast(std::string_view name, const Value* operands, std::size_t argc) {
  return method_calls_detail::call_method_common(name, operands, argc, true);
}

std::optional<HostResult<Value>> call_method_borrowing(std::string_view name, const Value* operands,
                                                       std::size_t argc) {
  return method_calls_detail::call_method_common(name, operands, argc, false);
}

namespace method_calls_detail {

// The method descriptors of the exact builtin types by (type, name text):
// a site's name is the same text every time, so the entry is found by the
// text's address and confirmed by its letters (a freed code object's
// storage may come back holding another name there). Builtin types take no
// new attributes, so a descriptor found stays the answer. A null
// descriptor records a name that the general call decides.
struct BuiltinMethodSlot {
  PyTypeObject* type = nullptr;
  const char* data = nullptr;
  std::string text;
  PyObject* descr = nullptr;  // owned
};

BuiltinMethodSlot& builtin_method_slot(PyTypeObject* type, std::string_view name, bool* hit) {
  static BuiltinMethodSlot slots[128];
  const std::uintptr_t mix = reinterpret_cast<std::uintptr_t>(type) ^ (reinterpret_cast<std::uintptr_t>(name.data()) >> 3);
  BuiltinMethodSlot& slot = slots[(mix ^ (mix >> 7)) & 127];
  *hit = slot.type == type && slot.data == name.data() && slot.text == name;
  return slot;
}

}  // namespace method_calls_detail

namespace method_calls_detail {

// The first character of the str `s` (not empty), read where it lies: the
// interpreter's own reader is not inlined here, and a one-character
// argument is read on every call.
__attribute__((always_inline)) inline Py_UCS4 first_char(PyObject* s) {
  const void* data = PyUnicode_DATA(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: return static_cast<const Py_UCS1*>(data)[0];
    case PyUnicode_2BYTE_KIND: return static_cast<const Py_UCS2*>(data)[0];
    default: return static_cast<const Py_UCS4*>(data)[0];
  }
}

// Whether the str `s` holds the character `c`: a text of one byte a
// character scanned by memchr, one whose widest character is narrower than
// `c` holding none, any other searched by the interpreter.
inline bool str_holds_char(PyObject* s, Py_UCS4 c) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (c > (PyUnicode_IS_ASCII(s) ? 0x7fu : PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND ? 0xffu : 0x10ffffu)) return false;
  if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
    return std::memchr(PyUnicode_1BYTE_DATA(s), static_cast<int>(c), static_cast<std::size_t>(n)) != nullptr;
  }
  return PyUnicode_FindChar(s, c, 0, n, 1) != -1;
}

// `s.replace(old, new)` of three exact strs (`self` the receiver's object):
// the interpreter's own replacement, which the method runs, without the
// method's call. It runs no code; a text left unchanged is the receiver
// itself, as the method gives it. Nullopt, with nothing done, for other
// arguments or without memory (the method then answers).
std::optional<HostResult<Value>> str_replace_direct(ObjectTable* table, Value receiver, PyObject* self,
                                                    std::span<const Value> args) {
  if (args.size() != 2 || !args[0].is_pyobj() || !args[1].is_pyobj()) return std::nullopt;
  PyObject* old;
  PyObject* with;
  // Attached to the interpreter, which orders the table's moves.
#ifdef Py_GIL_DISABLED
  const bool peeked = table->try_peek_two(args[0].index(), args[1].index(), &old, &with);
#else
  const bool peeked = table->peek_two_attached(args[0].index(), args[1].index(), &old, &with);
#endif
  if (!peeked || !PyUnicode_CheckExact(old) || !PyUnicode_CheckExact(with)) return std::nullopt;
  // One character to replace that the text lacks (an escape's commonest
  // case): the text unchanged, found by one scan.
  if (PyUnicode_GET_LENGTH(old) == 1 && !str_holds_char(self, first_char(old))) {
    value_release_two_holding_lock(args[0], args[1]);
    return HostResult<Value>(receiver);
  }
  PyObject* out = PyUnicode_Replace(self, old, with, -1);
  if (!out) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (out == self) {
    Py_DECREF(out);
    value_release_two_holding_lock(args[0], args[1]);
    return HostResult<Value>(receiver);
  }
  std::optional<Value> v = value_from_py_replacing(out, receiver, nullptr);
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  value_release_two_holding_lock(args[0], args[1]);
  return HostResult<Value>(*v);
}

// `s.replace(c, new)` of exact strs where `s` lacks the one character `c`
// (an escape's commonest case), its operands where they lie: the receiver
// itself, as the method gives it, the arguments given up. Nullopt, with
// nothing done, for anything else (the method's road then answers).
std::optional<HostResult<Value>> str_replace_absent(const Value* operands) {
  if (!operands[1].is_pyobj() || !operands[2].is_pyobj()) return std::nullopt;
  ObjectTable* const table = made_object_table();
  if (!table) return std::nullopt;
  PyObject* old;
  PyObject* with;
  // Attached to the interpreter, which orders the table's moves.
#ifdef Py_GIL_DISABLED
  PyObject* const self = table->peek(operands[0].index());
  const bool peeked = self && table->try_peek_two(operands[1].index(), operands[2].index(), &old, &with);
#else
  PyObject* const self = table->peek_attached(operands[0].index());
  const bool peeked = self && table->peek_two_attached(operands[1].index(), operands[2].index(), &old, &with);
#endif
  if (!peeked || !PyUnicode_CheckExact(self) || !PyUnicode_CheckExact(old) || !PyUnicode_CheckExact(with) ||
      PyUnicode_GET_LENGTH(old) != 1 || str_holds_char(self, first_char(old))) {
    return std::nullopt;
  }
  value_release_two_holding_lock(operands[1], operands[2]);
  return HostResult<Value>(operands[0]);
}

// Which ends of a str `strip`, `lstrip` and `rstrip` take characters off.
enum StripEnds : unsigned { kStripLeft = 1, kStripRight = 2 };

// The ends `name` strips, or 0 for any other name (compared at a fixed
// size, inline, where a compare of views is a call).
inline unsigned strip_ends(std::string_view name) {
  if (name.size() == 5) return std::memcmp(name.data(), "strip", 5) == 0 ? kStripLeft | kStripRight : 0;
  if (name.size() != 6 || std::memcmp(name.data() + 1, "strip", 5) != 0) return 0;
  if (name[0] == 'l') return kStripLeft;
  return name[0] == 'r' ? unsigned{kStripRight} : 0u;
}

// `s.strip()` (white space) or `s.strip(chars)` of exact strs, and their
// one-sided forms (`self` the receiver's object, `ends` which sides): the
// characters the method takes off, found as it finds them, and its result
// (the receiver itself when nothing goes), without the method's call. It
// runs no code. Characters to strip of more than one byte each, or any
// other argument, and a want of memory: nullopt with nothing done (the
// method then answers). The receiver and the argument are given up, or
// with `taking` false left to their holders (the result then a handle of
// its own).
std::optional<HostResult<Value>> str_strip_direct(ObjectTable* table, Value receiver, PyObject* self,
                                                  std::span<const Value> args, unsigned ends, bool taking) {
  // The characters to strip, one bit each.
  std::uint64_t strip[4] = {};
  const bool spaces = args.empty();
  if (!spaces) {
    if (args.size() != 1 || !args[0].is_pyobj()) return std::nullopt;
    // Attached to the interpreter, which orders the table's moves.
#ifdef Py_GIL_DISABLED
    PyObject* chars = table->peek(args[0].index());
#else
    PyObject* chars = table->peek_attached(args[0].index());
#endif
    if (!chars || !PyUnicode_CheckExact(chars) || PyUnicode_KIND(chars) != PyUnicode_1BYTE_KIND) return std::nullopt;
    const Py_UCS1* c = PyUnicode_1BYTE_DATA(chars);
    for (Py_ssize_t k = 0; k < PyUnicode_GET_LENGTH(chars); ++k) strip[c[k] >> 6] |= std::uint64_t{1} << (c[k] & 63);
  }
  const auto goes = [&](Py_UCS4 ch) {
    return spaces ? Py_UNICODE_ISSPACE(ch) != 0 : ch < 256 && ((strip[ch >> 6] >> (ch & 63)) & 1) != 0;
  };
  Py_ssize_t i = 0;
  Py_ssize_t j = PyUnicode_GET_LENGTH(self);
  const int kind = PyUnicode_KIND(self);
  const void* data = PyUnicode_DATA(self);
  if (kind == PyUnicode_1BYTE_KIND) {
    const Py_UCS1* t = static_cast<const Py_UCS1*>(data);
    if (ends & kStripLeft) {
      while (i < j && goes(t[i])) ++i;
    }
    if (ends & kStripRight) {
      while (j > i && goes(t[j - 1])) --j;
    }
  } else {
    if (ends & kStripLeft) {
      while (i < j && goes(PyUnicode_READ(kind, data, i))) ++i;
    }
    if (ends & kStripRight) {
      while (j > i && goes(PyUnicode_READ(kind, data, j - 1))) --j;
    }
  }
  if (i == 0 && j == PyUnicode_GET_LENGTH(self)) {
    if (!taking) {
      value_clone(receiver);
    } else if (!spaces) {
      release_holding_gil(args[0], nullptr);
    }
    return HostResult<Value>(receiver);
  }
  PyObject* out = PyUnicode_Substring(self, i, j);
  if (!out) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<Value> v = taking ? value_from_py_replacing(out, receiver, nullptr) : value_from_py_taking(out);
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (taking && !spaces) release_holding_gil(args[0], nullptr);
  return HostResult<Value>(*v);
}

// The bytes equal to `c` among the `n` at `p`, sixteen compared at a time:
// each lane sums its matches for up to 255 blocks, then the lanes are added.
inline std::int64_t count_byte(const Py_UCS1* p, std::size_t n, Py_UCS1 c) {
  std::int64_t found = 0;
  const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
  std::size_t i = 0;
  while (n - i >= 16) {
    std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (; blocks != 0; --blocks, i += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(chunk, needle));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    found += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  }
  for (; i < n; ++i) found += p[i] == c;
  return found;
}

// `s.count(c)` of two exact strs, `c` one character and `s` of one byte a
// character (`self` the receiver's object): the method's count of that
// character, counted here without the method's call. Both handles are
// given up. Nullopt, with nothing done, for other arguments.
std::optional<HostResult<Value>> str_count_direct(ObjectTable* table, Value receiver, PyObject* self,
                                                  std::span<const Value> args) {
  if (args.size() != 1 || !args[0].is_pyobj() || PyUnicode_KIND(self) != PyUnicode_1BYTE_KIND) return std::nullopt;
  // Attached to the interpreter, which orders the table's moves.
#ifdef Py_GIL_DISABLED
  PyObject* sub = table->peek(args[0].index());
#else
  PyObject* sub = table->peek_attached(args[0].index());
#endif
  if (!sub || !PyUnicode_CheckExact(sub) || PyUnicode_GET_LENGTH(sub) != 1) return std::nullopt;
  const Py_UCS4 c = first_char(sub);
  const std::int64_t found =
      c <= 0xff ? count_byte(PyUnicode_1BYTE_DATA(self), static_cast<std::size_t>(PyUnicode_GET_LENGTH(self)),
                             static_cast<Py_UCS1>(c))
                : 0;
  value_release_two_holding_lock(receiver, args[0]);
  return HostResult<Value>(Value::int47(found));
}

}  // namespace method_calls_detail

std::optional<HostResult<Value>> call_builtin_method_cached(Value receiver, std::string_view name,
                                                           std::span<const Value> args) {
  if (!receiver.is_pyobj()) return std::nullopt;
  ObjectTable* table = made_object_table();
  // Attached to the interpreter (the method runs Python code), which
  // orders the table's moves: the peek needs no lock.
#ifdef Py_GIL_DISABLED
  PyObject* peeked = table ? table->peek(receiver.index()) : nullptr;
#else
  PyObject* peeked = table ? table->peek_attached(receiver.index()) : nullptr;
#endif
  if (!peeked) return std::nullopt;
  PyTypeObject* type = Py_TYPE(peeked);
  if (type != &PyUnicode_Type && type != &PyList_Type && type != &PyDict_Type && type != &PyTuple_Type &&
      type != &PySet_Type) {
    return std::nullopt;
  }
  if (type == &PyUnicode_Type) {
    if (name.size() == 7 && std::memcmp(name.data(), "replace", 7) == 0) {
      if (auto r = method_calls_detail::str_replace_direct(table, receiver, peeked, args)) return r;
    } else if (name.size() == 5 && std::memcmp(name.data(), "count", 5) == 0) {
      if (auto r = method_calls_detail::str_count_direct(table, receiver, peeked, args)) return r;
    } else if (const unsigned ends = args.size() <= 1 ? method_calls_detail::strip_ends(name) : 0) {
      if (auto r = method_calls_detail::str_strip_direct(table, receiver, peeked, args, ends, true)) return r;
    }
  }
  bool hit;
  method_calls_detail::BuiltinMethodSlot& slot = method_calls_detail::builtin_method_slot(type, name, &hit);
  if (!hit) {
    if (name == "append" || name == "get") return std::nullopt;
    PyObject* key = method_calls_detail::interned_name(name);
    if (!key) {
      PyErr_Clear();
      return std::nullopt;
    }
    PyObject* descr = _PyType_Lookup(type, key);
    if (descr && !PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) descr = nullptr;
    Py_XSETREF(slot.descr, Py_XNewRef(descr));
    slot.type = type;
    slot.data = name.data();
    slot.text.assign(name);
  }
  if (!slot.descr) return std::nullopt;
  PyObject* descr = Py_NewRef(slot.descr);
  PyObject* obj = value_to_py_taking(receiver);
  if (!obj) {
    Py_DECREF(descr);
    method_calls_detail::drop_call_args(args);
    return HostResult<Value>(unexpected(vm_error_from_pending_pyerr()));
  }
  HostResult<Value> r = method_calls_detail::call_python(descr, args, obj);
  Py_DECREF(descr);
  Py_DECREF(obj);
  return r;
}

// namespace_sqrt's borrowed path with a plain answer, for the hot loop's
// group: no result record to make and drop on every root.
bool math_sqrt_borrowed(Value receiver, Value arg, Value* out) {
  if (!receiver.is_pyobj() || !(arg.is_float() || arg.is_int())) return false;
  const double x = arg.is_float() ? arg.as_double() : static_cast<double>(arg.as_int());
  if (x < 0.0) return false;
  ObjectTable* table = made_object_table();
  // The hot loop runs attached to the interpreter: no lock for the peek.
#ifdef Py_GIL_DISABLED
  PyObject* obj = __builtin_expect(table != nullptr, 1) ? table->peek(receiver.index()) : nullptr;
#else
  PyObject* obj = __builtin_expect(table != nullptr, 1) ? table->peek_attached(receiver.index()) : nullptr;
#endif
  if (!obj || (obj != method_calls_detail::sqrt_namespace && !method_calls_detail::names_math_sqrt(obj))) return false;
  *out = Value::from_double(std::sqrt(x));
  return true;
}

namespace method_calls_detail {

inline bool method_slot_matches(const StructType::MethodSlot& s, const StructType& type, const FunctionTable& table) {
  return s.methods_version == type.methods.version() && entry_matches(s, table);
}

// The method entry by the member lookup, kept in the type's slot for the
// name and named in the call site's hint (when the site has one).
__attribute__((noinline)) const FunctionEntry* look_up_method_entry(const VM& vm, const StructType& type,
                                                                    const FunctionTable& table, std::string_view name,
                                                                    std::atomic<std::uint64_t>* hint,
                                                                    std::uint64_t key) {
  // As call_on_struct decides: a field of that name comes first.
  const StructType::Member member = type.member(name);
  if (member.field >= 0 || !member.method) return nullptr;
  const FunctionEntry* entry = method_function_entry(vm, member.method);
  // A method naming `super` needs its proxy: the general call makes it.
  if (entry && entry->code->names_super) return nullptr;
  if (!entry || !hint || key == 0) return entry;
  constexpr std::size_t kSlots = std::size_t{1} << kFieldHintShift;
  std::size_t s = 0;
  while (s < type.method_slots.size() && type.method_slots[s].name != name) ++s;
  if (s == type.method_slots.size()) {
    if (s >= kSlots) return entry;
    type.method_slots.push_back(StructType::MethodSlot{std::string(name)});
  }
  StructType::MethodSlot& slot = type.method_slots[s];
  slot.methods_version = type.methods.version();
  slot.table = &table;
  slot.table_id = table.id;
  slot.index = static_cast<std::uint32_t>(entry - table.entries.data());
  slot.code = entry->code.get();
  slot.closure = entry->closure.get();
  hint->store((key << kFieldHintShift) | s, std::memory_order_relaxed);
  return entry;
}

}  // namespace method_calls_detail

const FunctionEntry* struct_method_entry(const VM& vm, Value receiver, const CodeObject& code,
                                         std::uint32_t name_index) {
  const StructRegistry* reg = vm.struct_registry.get();
  const FunctionTable* table = vm.function_table.get();
  if (!reg || !table || !receiver.is_struct()) return nullptr;
  const StructInstance* inst = reg->instance(receiver.index());
  const StructType* type = inst ? reg->type(inst->type_id) : nullptr;
  if (!type) return nullptr;
  // The records the loops' hit does not read.
  if (code.method_sites) {
    const CodeObject::MethodSite* const sites =
        code.method_sites.get() + CodeObject::kMethodSiteRecords * std::size_t{name_index};
    const std::uint64_t hit_key = reg->hint_key(inst->type_id);
    for (std::size_t r = 2; r < CodeObject::kMethodSiteRecords; ++r) {
      const CodeObject::MethodSite& site = sites[r];
      if (site.key == hit_key && site.changes == method_map_changes.load(std::memory_order_relaxed) &&
          site.table_id == table->id)
        return table->entries.data() + site.entry;
    }
  }
  // The site's hint names the slot of the type that the name's method
  // entered last; under the same method map that is still the method.
  std::atomic<std::uint64_t>* const hint = code.method_hints ? &code.method_hints[name_index] : nullptr;
  const std::uint64_t key = field_hint_key(reg->hint_id, inst->type_id);
  // The count the method is found under: nothing below changes a map.
  const std::uint64_t changes = method_map_changes.load(std::memory_order_relaxed);
  const FunctionEntry* entry = nullptr;
  if (hint && key != 0) {
    const std::uint64_t h = hint->load(std::memory_order_relaxed);
    const StructType::MethodSlot* slot = type->method_slots.data() + (h & ((std::uint64_t{1} << kFieldHintShift) - 1));
    if ((h >> kFieldHintShift) == key && slot < type->method_slots.data() + type->method_slots.size() &&
        method_slot_matches(*slot, *type, *table)) {
      entry = table->entries.data() + slot->index;
    }
  }
  if (!entry && hint && key != 0) {
    // A site that calls the name on several types in turn (`task.run()`
    // over a queue of kinds) keeps missing its hint: the type's own slot
    // for the name, made by an earlier lookup, still names the method
    // under the same method map.
    const std::string_view name = code.names[name_index];
    for (std::size_t s = 0; s < type->method_slots.size(); ++s) {
      const StructType::MethodSlot& slot = type->method_slots[s];
      if (slot.name != name) continue;
      if (method_slot_matches(slot, *type, *table)) {
        entry = table->entries.data() + slot.index;
        hint->store((key << kFieldHintShift) | s, std::memory_order_relaxed);
      }
      break;
    }
  }
  if (!entry) entry = look_up_method_entry(vm, *type, *table, code.names[name_index], hint, key);
  // The site's record for the loops' hit (struct_method_hit.h); a key that
  // does not fit the packing (0) makes none, as for the hints.
  if (entry && key != 0 && code.method_sites && changes == method_map_changes.load(std::memory_order_relaxed)) {
    // The newest first: the records before this type's stale one (or the
    // last) move down a place.
    CodeObject::MethodSite* const sites =
        code.method_sites.get() + CodeObject::kMethodSiteRecords * std::size_t{name_index};
    std::size_t stale = 0;
    while (stale + 1 < CodeObject::kMethodSiteRecords && sites[stale].key != key) ++stale;
    for (std::size_t r = stale; r > 0; --r) sites[r] = sites[r - 1];
    CodeObject::MethodSite& site = sites[0];
    // The packed key, which hint_key equals while the registry's packing
    // holds; past it hint_key lies above every packed key and never hits.
    site.key = key;
    site.changes = changes;
    site.table_id = table->id;
    site.entry = static_cast<std::uint64_t>(entry - table->entries.data());
  }
  return entry;
}

CallResult call_method(VM& vm, Value receiver, std::string_view name, std::span<const Value> args, bool may_enter) {
  if (receiver.is_symbol()) {
    if (PyObject* fn = lookup_symbol_method(vm, name, receiver.index())) {
      CallArgs all(receiver, args);
      auto r = call_python(fn, all.span());
      Py_DECREF(fn);
      return as_step(std::move(r));
    }
  }
  if (receiver.is_struct() && vm.struct_registry) return call_on_struct(vm, receiver, name, args, may_enter);
  PyObject* obj;
  if (receiver.is_pyobj()) {
    obj = value_to_py_taking(receiver);
  } else {
    obj = value_to_py(receiver);
    release_owned_value(receiver, vm.struct_registry.get());
  }
  if (!obj) {
    drop_call_args(args);
    return unexpected(vm_error_from_pending_pyerr());
  }
  // A function of an imported module (`math.sqrt(x)`): the namespace's
  // snapshot names it, and none of the probes below applies to a
  // namespace, whose attribute read would only find the same object.
  if (PyObject* fn = loader::module_namespace_public_attr(obj, name)) {
    Py_INCREF(fn);
    auto r = call_python(fn, args);
    Py_DECREF(fn);
    Py_DECREF(obj);
    return as_step(std::move(r));
  }
  auto r = call_on_python(vm, obj, name, args, may_enter);
  Py_DECREF(obj);
  return r;
}

}  // namespace brisel::kiln::vm
