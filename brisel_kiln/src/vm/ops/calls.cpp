#include "brisel_kiln/src/vm/ops/calls.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/frame/bind_args.h"
#include "brisel_kiln/src/vm/frame/deferred_globals.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/frame/vm_pattern.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/ops/arith.h"
#include "brisel_kiln/src/vm/ops/nd_handles.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/ops/nd_calls.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/ops/py_ref.h"
#include "brisel_kiln/src/vm/ops/struct_calls.h"
#include "brisel_kiln/src/vm/py_interop/code_from_py.h"
#include "brisel_kiln/src/vm/structs/method_objects.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"

namespace brisel::kiln::vm {

namespace {

// One of the interpreter's builtins by name (null where it cannot be had);
// each caller keeps it for the process, as the builtins module keeps it.
PyObject* read_builtin(const char* name) {
  PyObject* builtins = PyImport_ImportModule("builtins");
  PyObject* f = builtins ? PyObject_GetAttrString(builtins, name) : nullptr;
  Py_XDECREF(builtins);
  if (!f) PyErr_Clear();
  return f;
}

}  // namespace

PyObject* builtin_sorted_object() {
  static PyObject* const sorted = read_builtin("sorted");
  return sorted;
}

namespace calls_detail {

void release_all(std::span<const Value> values, StructRegistry* registry) {
  release_owned_values(values, registry);
}

// The pending Python exception as the RuntimeError variant with its message.
VMError python_error_text() { return VMError::runtime_error(take_python_error_message()); }

// The callee's Python object (new reference); a PyObj handle is released.
PyObject* callee_object(Value callee, StructRegistry* registry) {
  PyObject* obj = value_to_py(callee);
  if (callee.is_pyobj()) release_owned_value(callee, registry);
  return obj;
}

// A frame for `code` on top of vm.frames, with the arguments bound by the
// general binder.
// A call past the depth limit releases the arguments and fails.
CallResult enter(VM& vm, SharedCode code, SharedScope closure, std::span<const Value> args, PyObject* keywords) {
  Frame* pushed = vm.frames.push(std::move(code));
  if (!pushed) {
    release_all(args, vm.struct_registry.get());
    return unexpected(recursion_limit_error());
  }
  Frame& f = *pushed;
  bind_arguments(f, vm.struct_registry.get(), args, keywords);
  f.closure = std::move(closure);
  push_call_info(vm, *f.code);
  CallStep step;
  step.entered = true;
  return step;
}

// The code and closure a function object runs, or none when it is not one
// (or is a VMFunction of another table, which runs through its own call).
// A failing conversion of a `vm_code` attribute is the call's error.
HostResult<std::optional<VmFunctionTarget>> function_target(PyObject* obj) {
  if (is_vmfunction_instance(obj)) {
    if (vmfunction_is_foreign(obj)) return std::optional<VmFunctionTarget>();
    VmFunctionTarget t = vmfunction_target(obj);
    if (!t.code) return unexpected(python_error_text());
    return std::optional<VmFunctionTarget>(std::move(t));
  }
  if (PyFunction_Check(obj) || PyCFunction_Check(obj) || PyType_Check(obj)) {
    return std::optional<VmFunctionTarget>();
  }
  PyObject* attr = nullptr;
  if (PyObject_GetOptionalAttrString(obj, "vm_code", &attr) <= 0) {
    PyErr_Clear();
    return std::optional<VmFunctionTarget>();
  }
  SharedCode code = code_object_from_py(attr);
  Py_DECREF(attr);
  if (!code) return unexpected(python_error_text());
  return std::optional<VmFunctionTarget>(VmFunctionTarget{std::move(code), nullptr});
}

// A BoundBriselMethod whose function runs on the VM: what the function runs,
// the instance as the value that goes first, and the owner the bound method
// recorded (set only through a super proxy). `func` is a new reference.
struct BoundCall {
  VmFunctionTarget target;
  Value receiver = Value::nil();
  std::optional<std::string> owner;
  PyObject* func = nullptr;
};

// The bound method behind `obj`, when it is one whose function the VM runs;
// none otherwise (Python calls it then). The instance is its VM handle when
// the bound method holds one of this VM's registry (a new count), else its
// Python object converted.
HostResult<std::optional<BoundCall>> unwrap_bound_method(VM& vm, PyObject* obj) {
  std::optional<BoundMethodParts> parts = bound_method_parts(obj);
  if (!parts) return std::optional<BoundCall>();
  PyRef func(parts->func);
  PyRef instance(parts->instance);
  BRISEL_TRY(target, function_target(func.get()));
  if (!target) return std::optional<BoundCall>();
  BoundCall out;
  StructRegistry* reg = vm.struct_registry.get();
  const BoundMethodOrigin& origin = parts->origin;
  if (origin.handle && reg && origin.registry_id == vm.struct_registry_id && reg->is_live(*origin.handle)) {
    reg->incref(*origin.handle);
    out.receiver = Value::struct_handle(*origin.handle);
  } else if (auto v = value_from_py(instance.get())) {
    out.receiver = *v;
  } else {
    return unexpected(python_error_text());
  }
  out.target = std::move(*target);
  out.owner = origin.owner_name;
  out.func = Py_NewRef(func.get());
  return std::optional<BoundCall>(std::move(out));
}

// The argument list of a bound call: the receiver (taken) first.
std::vector<Value> with_receiver(Value receiver, std::span<const Value> args) {
  std::vector<Value> all;
  all.reserve(args.size() + 1);
  all.push_back(receiver);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Enters the function of a bound method with its receiver first, as a
// method call enters it, super proxy included.
CallResult enter_bound(VM& vm, BoundCall&& bound, std::span<const Value> args, PyObject* keywords) {
  PyRef func(bound.func);
  const std::vector<Value> all = with_receiver(bound.receiver, args);
  BRISEL_TRY(step, enter(vm, std::move(bound.target.code), std::move(bound.target.closure), all, keywords));
  BRISEL_TRY_VOID(equip_method_frame(vm, func.get(), std::move(bound.owner)));
  return step;
}

// The Python arguments: the context first when the function asks for it.
HostResult<PyObject*> python_args(const Host& host, PyObject* fn, std::span<const Value> args,
                                  StructRegistry* registry) {
  bool wants_context = false;
  PyObject* flag = nullptr;
  if (PyObject_GetOptionalAttrString(fn, "pass_context", &flag) > 0) {
    const int t = PyObject_IsTrue(flag);
    wants_context = t == 1;
    Py_DECREF(flag);
  }
  PyErr_Clear();
  PyObject* context = nullptr;
  if (wants_context) {
    context = host.context();
    if (!context) {
      release_all(args, registry);
      return unexpected(VMError::runtime_error("Function requires context but VM has no context available"));
    }
  }
  const Py_ssize_t n = static_cast<Py_ssize_t>(args.size()) + (context ? 1 : 0);
  PyObject* tuple = PyTuple_New(n);
  if (!tuple) {
    release_all(args, registry);
    return unexpected(python_error_text());
  }
  Py_ssize_t i = 0;
  if (context) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(context));
  bool converted = true;
  for (Value v : args) {
    PyObject* obj = converted ? value_to_py(v) : nullptr;
    if (!obj) converted = false;
    PyTuple_SET_ITEM(tuple, i++, obj ? obj : Py_NewRef(Py_None));
  }
  release_all(args, registry);
  if (!converted) {
    Py_DECREF(tuple);
    return unexpected(vm_error_from_pending_pyerr());
  }
  return tuple;
}

bool refreshable(Value v) { return v.is_struct() || v.is_bigint() || v.is_vmfunc(); }

// After a Python call that wrote globals: the module-level frame's slots
// (and vm_globals) take the host's current values. Only the module-level
// frame mirrors globals in its slots; a function frame's locals are its own
// and are never replaced by same-named globals.
void refresh_from_host(VM& vm, const Host& host, Frame& frame) {
  if (!frame.code || vm.frames.size() > 1) return;
  const std::string& name = frame.code->name;
  if (!(name.empty() || name == "<module>")) return;
  struct Override {
    const std::string* name;
    std::uint64_t slot;
    Value value;
  };
  std::vector<Override> found;
  for (const auto& [n, slot] : frame.code->slotmap) {
    if (slot < frame.locals.size() && refreshable(frame.locals[slot])) continue;
    auto r = host.get_global(n);
    if (!r || !*r) continue;
    found.push_back({&n, slot, **r});
  }
  StructRegistry* registry = vm.struct_registry.get();
  if (!found.empty()) ++vm.globals_writes;
  for (const auto& o : found) {
    auto it = vm.vm_globals.find(*o.name);
    if (it != vm.vm_globals.end()) {
      value_clone(o.value);
      const Value old = it->second;
      it.value() = o.value;
      release_owned_value(old, registry);
    }
    if (o.slot < frame.locals.size()) {
      release_owned_value(frame.locals[o.slot], registry);
      frame.locals[o.slot] = o.value;
    } else {
      release_owned_value(o.value, registry);
    }
  }
}

// A builtin function object (len, abs, math.sqrt) with at most
// kBuiltinArgs arguments: none of the VM's own callables, and it can carry
// no attribute of its own, so it never asks for the context. Called by
// vectorcall from the stack, each argument's object taken from its word
// (`args` taken); nullopt, with nothing done, for anything else.
constexpr std::size_t kBuiltinArgs = 6;
std::optional<HostResult<Value>> call_builtin_function(PyObject* fn, std::span<const Value> args,
                                                       StructRegistry* registry) {
  if (!PyCFunction_CheckExact(fn) || args.size() > kBuiltinArgs) return std::nullopt;
  PyObject* argv[kBuiltinArgs] = {};
  for (std::size_t i = 0; i < args.size(); ++i) argv[i] = value_to_py_taking(args[i], registry);
  PyObject* out = PyObject_Vectorcall(fn, argv, args.size(), nullptr);
  for (std::size_t i = 0; i < args.size(); ++i) Py_DECREF(argv[i]);
  return value_of_result(out);
}

// Calls `fn` (borrowed) with the prepared tuple (taken over) and keywords.
HostResult<Value> call_python(PyObject* fn, PyObject* tuple, PyObject* kwargs) {
  PyObject* out = PyObject_Call(fn, tuple, kwargs);
  Py_DECREF(tuple);
  if (!out) return unexpected(vm_error_from_pending_pyerr());
  auto v = value_from_py_taking(out);
  if (!v) return unexpected(vm_error_from_pending_pyerr());
  return *v;
}

}  // namespace calls_detail

using namespace calls_detail;


VMError invalid_function_index(std::uint32_t index, std::size_t table_len) {
  return VMError::runtime_error("invalid function index " + std::to_string(index) + " (table has " +
                                std::to_string(table_len) + " entries)");
}

std::optional<CallResult> enter_function_object(VM& vm, PyObject* fn, std::span<const Value> args) {
  auto target = function_target(fn);
  if (!target) {
    release_all(args, vm.struct_registry.get());
    return CallResult(unexpected(std::move(target.error())));
  }
  if (!*target) return std::nullopt;
  return enter(vm, std::move((*target)->code), std::move((*target)->closure), args, nullptr);
}

CallResult call_value(VM& vm, const Host& host, Frame& caller, Value callee, std::span<const Value> args) {
  StructRegistry* registry = vm.struct_registry.get();
  if (callee.is_vmfunc()) {
    FunctionTable* table = vm.function_table.get();
    const std::size_t len = table ? table->entries.size() : 0;
    if (callee.index() >= len) {
      release_all(args, registry);
      return unexpected(invalid_function_index(callee.index(), len));
    }
    const FunctionEntry& e = table->entries[callee.index()];
    return enter(vm, e.code, e.closure, args, nullptr);
  }
  PyRef fn(callee_object(callee, registry));
  if (!fn.get()) {
    release_all(args, registry);
    return unexpected(vm_error_from_pending_pyerr());
  }
  {
    const std::uint64_t writes = global_write_count();
    if (auto r = call_builtin_function(fn.get(), args, registry)) {
      if (!*r) return unexpected(std::move(r->error()));
      if (global_write_count() != writes) refresh_from_host(vm, host, caller);
      CallStep step;
      step.result = **r;
      return step;
    }
  }
  if (is_nd_vm_recur(fn.get())) return call_nd_recur(vm, host, caller, fn.get(), args);
  if (!vm.struct_type_index.empty() && vm.struct_type_index.contains(fn.get())) {
    return construct_at_call_site(vm, host, fn.get(), args, nullptr,
                                  [&caller](Value v) { caller.stack.push_back(v); });
  }
  auto target = function_target(fn.get());
  if (!target) {
    release_all(args, registry);
    return unexpected(std::move(target.error()));
  }
  if (*target) return enter(vm, std::move((*target)->code), std::move((*target)->closure), args, nullptr);
  auto bound = unwrap_bound_method(vm, fn.get());
  if (!bound) {
    release_all(args, registry);
    return unexpected(std::move(bound.error()));
  }
  if (*bound) return enter_bound(vm, std::move(**bound), args, nullptr);

  BRISEL_TRY(tuple, python_args(host, fn.get(), args, registry));
  const std::uint64_t writes = global_write_count();
  BRISEL_TRY(result, call_python(fn.get(), tuple, nullptr));
  if (global_write_count() != writes) refresh_from_host(vm, host, caller);
  CallStep step;
  step.result = result;
  return step;
}

namespace {

// value_of_result of a builtin's answer (taken): a small int (len's and
// max's, mostly) becomes its word as value_of_result would make it, without
// the conversion's other tests.
HostResult<Value> builtin_result(PyObject* out) {
  if (out && Py_IS_TYPE(out, &PyLong_Type) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(out))) {
    const Value v = Value::int47(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(out)));
    Py_DECREF(out);
    return v;
  }
  return value_of_result(out);
}

}  // namespace

namespace {

// The interpreter's own `len` (null where it cannot be had): a call of it
// on an exact str, list, tuple, dict or set reads the size where it lies,
// as len() itself does, without the call.
PyObject* builtin_len_object() {
  static PyObject* const len = read_builtin("len");
  return len;
}

// str() of an Int word: its decimal digits in a new str, as the int's own
// conversion makes them (one digit too: no shared str of one character,
// which `is` would tell apart).
PyObject* int_word_text(std::int64_t n) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
  const auto length = static_cast<Py_ssize_t>(r.ptr - digits);
  PyObject* text = PyUnicode_New(length, 127);
  if (text) std::memcpy(PyUnicode_1BYTE_DATA(text), digits, static_cast<std::size_t>(length));
  return text;
}

// sorted() of an exact dict: its keys in a new list, sorted as the list's
// own `sort` sorts them, without the call's lookups of the list's method.
PyObject* sorted_dict_keys(PyObject* dict) {
  PyObject* keys = PyDict_Keys(dict);
  if (keys && PyList_Sort(keys) < 0) Py_CLEAR(keys);
  return keys;
}

// len() of an exact builtin container or str; -1 for any other object.
Py_ssize_t exact_size(PyObject* obj) {
  PyTypeObject* const t = Py_TYPE(obj);
  if (t == &PyUnicode_Type) return PyUnicode_GET_LENGTH(obj);
  if (t == &PyList_Type || t == &PyTuple_Type) return Py_SIZE(obj);
  if (t == &PyDict_Type) return PyDict_GET_SIZE(obj);
  if (t == &PySet_Type || t == &PyFrozenSet_Type) return PySet_GET_SIZE(obj);
  return -1;
}

}  // namespace

std::optional<HostResult<Value>> call_builtin_one(VM& vm, const Host& host, Frame& caller, Value callee, Value arg) {
  ObjectTable* const table = made_object_table();
  if (!table || !callee.is_pyobj()) return std::nullopt;
  PyObject* fn = nullptr;
  PyObject* obj = nullptr;
  if (arg.is_pyobj()) {
    if (!table->try_peek_two(callee.index(), arg.index(), &fn, &obj)) return std::nullopt;
  } else if (arg.is_int() || arg.is_float()) {
    fn = table->peek(callee.index());
  }
  if (!fn) return std::nullopt;
  // A builtin type is static: nothing can give it the `pass_context` flag
  // that the general path asks a callable for, and its call through a
  // vector of arguments is its call through a tuple.
  if (!PyCFunction_CheckExact(fn) && !(PyType_CheckExact(fn) && !(reinterpret_cast<PyTypeObject*>(fn)->tp_flags & Py_TPFLAGS_HEAPTYPE)))
    return std::nullopt;
  if (obj && fn == builtin_len_object()) {
    if (const Py_ssize_t n = exact_size(obj); n >= 0) return HostResult<Value>(Value::int47(n));
  }
  // int() of a float whose whole part fits an Int word: that part, as the
  // type's call truncates it (NaN and the infinities raise on the call).
  if (arg.is_float() && fn == reinterpret_cast<PyObject*>(&PyLong_Type)) {
    const double x = std::trunc(arg.as_double());
    if (x > -0x1p46 && x < 0x1p46) return HostResult<Value>(Value::int47(static_cast<std::int64_t>(x)));
  }
  if (arg.is_int() && fn == reinterpret_cast<PyObject*>(&PyUnicode_Type)) {
    return HostResult<Value>(builtin_result(int_word_text(arg.as_int())));
  }
  // The keys' comparisons may run code of the program's (a struct's own
  // order), which may write the module's names, as on the call's road.
  if (obj && PyDict_CheckExact(obj) && fn == builtin_sorted_object()) {
    const std::uint64_t writes = global_write_count();
    HostResult<Value> result = builtin_result(sorted_dict_keys(obj));
    if (result && global_write_count() != writes) refresh_from_host(vm, host, caller);
    return result;
  }
  PyObject* owned = nullptr;
  if (!obj) {
    owned = value_to_py(arg);
    if (!owned) return HostResult<Value>(unexpected(vm_error_from_pending_pyerr()));
    obj = owned;
  }
  const std::uint64_t writes = global_write_count();
  PyObject* argv[1] = {obj};
  PyObject* out = PyObject_Vectorcall(fn, argv, 1, nullptr);
  Py_XDECREF(owned);
  HostResult<Value> result = builtin_result(out);
  if (result && global_write_count() != writes) refresh_from_host(vm, host, caller);
  return result;
}

namespace {

// call_builtin_one's callees: a builtin function object, or a static type
// (nothing can give it the `pass_context` flag the general path asks for,
// and its call through a vector of arguments is its call through a tuple).
bool plain_builtin(PyObject* fn) {
  return PyCFunction_CheckExact(fn) ||
         (PyType_CheckExact(fn) && !(reinterpret_cast<PyTypeObject*>(fn)->tp_flags & Py_TPFLAGS_HEAPTYPE));
}

// The words the builtin path reads without the general conversion: an
// object handle (its object borrowed while the caller keeps the word), and
// the immediates that convert to Python without running any code.
bool plain_argument(Value v) { return v.is_pyobj() || v.is_int() || v.is_float() || v.is_nil() || v.is_bool(); }

}  // namespace

std::optional<HostResult<Value>> call_builtin_few(VM& vm, const Host& host, Frame& caller, Value callee,
                                                  const Value* args, std::uint32_t n) {
  ObjectTable* const table = made_object_table();
  if (!table || !callee.is_pyobj() || n > kBuiltinFewArgs) return std::nullopt;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!plain_argument(args[i])) return std::nullopt;
  }
  PyObject* const fn = table->peek(callee.index());
  if (!fn || !plain_builtin(fn)) return std::nullopt;
  PyObject* argv[kBuiltinFewArgs];
  bool owned[kBuiltinFewArgs] = {};
  for (std::uint32_t i = 0; i < n; ++i) {
    // A handle's object is borrowed; a dead handle goes to the general path
    // (nothing has run yet), which reports it.
    if (args[i].is_pyobj()) {
      argv[i] = table->peek(args[i].index());
      if (argv[i]) continue;
    } else {
      argv[i] = value_to_py(args[i]);
      owned[i] = argv[i] != nullptr;
      if (argv[i]) continue;
    }
    for (std::uint32_t j = 0; j < i; ++j) {
      if (owned[j]) Py_DECREF(argv[j]);
    }
    if (!args[i].is_pyobj()) return HostResult<Value>(unexpected(vm_error_from_pending_pyerr()));
    return std::nullopt;
  }
  const std::uint64_t writes = global_write_count();
  PyObject* out = PyObject_Vectorcall(fn, argv, n, nullptr);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (owned[i]) Py_DECREF(argv[i]);
  }
  HostResult<Value> result = builtin_result(out);
  if (result && global_write_count() != writes) refresh_from_host(vm, host, caller);
  return result;
}

CallResult call_with_keywords(VM& vm, const Host& host, Frame& caller, Value callee,
                              std::span<const Value> positional, std::span<const Value> keyword_values, Value names) {
  StructRegistry* registry = vm.struct_registry.get();
  auto release_inputs = [&] {
    release_all(positional, registry);
    release_all(keyword_values, registry);
  };
  PyRef names_obj(callee_object(names, registry));
  PyRef fn(callee_object(callee, registry));
  if (!names_obj.get() || !fn.get()) {
    release_inputs();
    return unexpected(vm_error_from_pending_pyerr());
  }
  if (!PyTuple_Check(names_obj.get())) {
    release_inputs();
    return unexpected(VMError::type_error("expected tuple for kw_names"));
  }
  PyRef kwargs(PyDict_New());
  if (!kwargs.get()) {
    release_inputs();
    return unexpected(python_error_text());
  }
  for (std::size_t i = 0; i < keyword_values.size(); ++i) {
    PyObject* key = PyTuple_GetItem(names_obj.get(), static_cast<Py_ssize_t>(i));
    PyObject* value = key ? value_to_py(keyword_values[i]) : nullptr;
    const bool ok = key && PyDict_SetItem(kwargs.get(), key, value) == 0;
    Py_XDECREF(value);
    if (!ok) {
      release_inputs();
      return unexpected(python_error_text());
    }
  }
  release_all(keyword_values, registry);

  if (!vm.struct_type_index.empty() && vm.struct_type_index.contains(fn.get())) {
    return construct_at_call_site(vm, host, fn.get(), positional, kwargs.get(),
                                  [&caller](Value v) { caller.stack.push_back(v); });
  }
  if (callee.is_vmfunc()) {
    FunctionTable* table = vm.function_table.get();
    const std::size_t len = table ? table->entries.size() : 0;
    if (callee.index() < len) {
      const FunctionEntry& e = table->entries[callee.index()];
      return enter(vm, e.code, e.closure, positional, kwargs.get());
    }
  }
  auto target = function_target(fn.get());
  if (!target) {
    release_all(positional, registry);
    return unexpected(std::move(target.error()));
  }
  if (*target) return enter(vm, std::move((*target)->code), std::move((*target)->closure), positional, kwargs.get());
  auto bound = unwrap_bound_method(vm, fn.get());
  if (!bound) {
    release_all(positional, registry);
    return unexpected(std::move(bound.error()));
  }
  if (*bound) return enter_bound(vm, std::move(**bound), positional, kwargs.get());
  BRISEL_TRY(tuple, python_args(host, fn.get(), positional, registry));
  BRISEL_TRY(result, call_python(fn.get(), tuple, kwargs.get()));
  CallStep step;
  step.result = result;
  return step;
}

HostResult<TailStep> tail_call(VM& vm, const Host& host, Frame& frame, Value callee, std::span<const Value> args) {
  StructRegistry* registry = vm.struct_registry.get();
  SharedCode code;
  SharedScope closure;
  // A function-table entry lends its code and closure to the frame, as a
  // call does (FrameRef).
  const FunctionEntry* lender = nullptr;
  PyRef fn(nullptr);
  // A bound method's function runs with its receiver first.
  std::optional<BoundCall> bound;
  std::vector<Value> bound_args;
  if (callee.is_vmfunc()) {
    // The entry itself: what its VMFunction object would name.
    FunctionTable* table = vm.function_table.get();
    if (table && callee.index() < table->entries.size() && table->entries[callee.index()].code) {
      lender = &table->entries[callee.index()];
    }
  }
  if (!lender) {
    fn.reset(callee_object(callee, registry));
    if (!fn.get()) {
      release_all(args, registry);
      return unexpected(vm_error_from_pending_pyerr());
    }
    if (!vm.struct_type_index.empty() && vm.struct_type_index.contains(fn.get())) {
      BRISEL_TRY(step, construct_at_call_site(vm, host, fn.get(), args, nullptr,
                                              [&frame](Value v) { frame.stack.push_back(v); }));
      if (step.entered) return TailStep{false, true, Value::nil()};
      return TailStep{false, false, step.result};
    }
    auto target = function_target(fn.get());
    if (!target) {
      release_all(args, registry);
      return unexpected(std::move(target.error()));
    }
    if (*target) {
      code = std::move((*target)->code);
      closure = std::move((*target)->closure);
    } else {
      auto unwrapped = unwrap_bound_method(vm, fn.get());
      if (!unwrapped) {
        release_all(args, registry);
        return unexpected(std::move(unwrapped.error()));
      }
      if (*unwrapped) bound.emplace(std::move(**unwrapped));
    }
  }
  if (bound) {
    code = std::move(bound->target.code);
    closure = std::move(bound->target.closure);
    bound_args = with_receiver(bound->receiver, args);
    args = bound_args;
  }
  if (!code && !lender) {
    BRISEL_TRY(tuple, python_args(host, fn.get(), args, registry));
    BRISEL_TRY(result, call_python(fn.get(), tuple, nullptr));
    return TailStep{false, false, result};
  }

  // Rebuild the running frame for the callee; the operand stack has been
  // emptied by the handler. The arguments are bound as a call binds them
  // (the binder reads the parameters off the frame's new code).
  CodeObject* const callee_code = lender ? lender->code.get() : code.get();
  release_owned_values(frame.locals, registry);
  frame.locals.assign(frame_slot_count(callee_code), Value::nil());
  if (lender) {
    frame.closure.lend(lender->closure.get());
    frame.code.lend(callee_code);
  } else {
    frame.closure = std::move(closure);
    frame.code = std::move(code);
    // The hot return of a frame the hot call entered counts on a lent code
    // and closure (FrameStack::pop_entered): this one holds shares.
    frame.hot_caller = false;
  }
  bind_arguments(frame, registry, args, nullptr);
  frame.ip = 0;
  // A frame whose entry is still to be made takes the callee's name then.
  if (!frame.call_entry_pending && vm.call_stack.size() + 1 == vm.frames.size())
    vm.call_stack.rename_top(frame.code->call_name());
  drop_blocks(frame, registry);
  if (frame.match_bindings) {
    for (const auto& [slot, v] : *frame.match_bindings) release_owned_value(v, registry);
    frame.match_bindings.reset();
  }
  Py_CLEAR(frame.super_proxy);
  if (bound) {
    PyRef func(bound->func);
    if (frame.code->names_super && !frame.locals.empty()) {
      const Value receiver = frame.locals[0];
      std::optional<std::string> owner = bound->owner ? bound->owner : method_supplier(vm, receiver, func.get());
      BRISEL_TRY_VOID(install_super_proxy(vm, receiver, owner, frame));
    }
  }
  return TailStep{true, false, Value::nil()};
}

void refresh_outermost_frame_slots(VM& vm, Frame& frame) {
  if (!frame.code) return;
  StructRegistry* registry = vm.struct_registry.get();
  const auto& entries = vm.vm_globals.values_container();
  // The slots whose names vm_globals holds, and where: found again only
  // when the code, the stamp or the entry count changed since the last
  // refresh (under one stamp entries are only appended, so the positions
  // hold and a name absent then is absent still). Each search tries first
  // where the name was last found, by text, so that it hashes nothing.
  if (vm.refresh_code != frame.code.get() || vm.refresh_stamp != vm.globals_stamp ||
      vm.refresh_count != entries.size()) {
    constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
    const auto& order = frame.code->slots_in_order();
    auto& positions = vm.refresh_positions;
    if (positions.size() != order.size() || vm.refresh_code != frame.code.get()) positions.assign(order.size(), kUnknown);
    vm.refresh_present.clear();
    for (std::size_t k = 0; k < order.size(); ++k) {
      const auto& [slot, name] = order[k];
      std::uint32_t& position = positions[k];
      if (position >= entries.size() || !same_text(entries[position].first, *name)) {
        auto it = vm.vm_globals.find(*name);
        if (it == vm.vm_globals.end()) continue;
        const auto at = static_cast<std::size_t>(it - vm.vm_globals.begin());
        if (at >= kUnknown) continue;
        position = static_cast<std::uint32_t>(at);
      }
      vm.refresh_present.emplace_back(slot, position);
    }
    vm.refresh_code = frame.code.get();
    vm.refresh_stamp = vm.globals_stamp;
    vm.refresh_count = entries.size();
  }
  vm.refresh_writes = vm.globals_writes;
  for (const auto& [slot, position] : vm.refresh_present) {
    if (slot >= frame.locals.size()) continue;
    const Value value = entries[position].second;
    if (frame.locals[slot].bits == value.bits) continue;  // the clone and the release would cancel
    value_clone(value);
    release_owned_value(frame.locals[slot], registry);
    frame.locals[slot] = value;
  }
}

void write_back_outermost_frame(VM& vm, const Host* host, Frame& frame) {
  const CodeObject* code = frame.code.get();
  if (!code || frame.closure || vm.frames.size() != 1 || code->name != "<module>") return;
  StructRegistry* registry = vm.struct_registry.get();
  const bool deferring = vm.deferred_host != nullptr && (!host || vm.deferred_host == host->object);
  if (!host && !deferring) return;
  for (std::size_t i = 0; i < code->names.size(); ++i) {
    const std::string& name = code->names[i];
    std::uint64_t slot = CodeObject::kNoNameSlot;
    if (i < code->name_slots.size()) {
      slot = code->name_slots[i];
    } else if (auto it = code->slotmap.find(name); it != code->slotmap.end()) {
      slot = it->second;
    }
    if (slot == CodeObject::kNoNameSlot || slot >= frame.locals.size()) continue;
    const Value v = frame.locals[slot];
    // A nil slot is a name this run has not bound (yet): its scope value,
    // from an earlier run or the host, stands.
    if (v.is_nil()) continue;
    auto it = vm.vm_globals.find(name);
    if (it != vm.vm_globals.end() && it->second.bits == v.bits) continue;
    if (it != vm.vm_globals.end() && deferring) {
      value_clone(v);
      const Value old = it->second;
      it.value() = v;
      release_holding_gil(old, registry);
      defer_global_store(vm, static_cast<std::size_t>(it - vm.vm_globals.begin()));
      continue;
    }
    if (!host) continue;
    value_clone(v);
    (void)store_scope_names(vm, *host, frame, name, v);
  }
}

std::optional<VMError> return_discarding(VM& vm, Value result, StructRegistry* registry) {
  const bool negate = vm.frames.top().negate_result;
  vm.frames.pop(registry);
  Frame& caller = vm.frames.top();
  std::optional<VMError> failed;
  if (!negate) {
    release_owned_value(result, registry);
  } else {
    int truth = immediate_truth(result);
    if (truth < 0) {
      auto read = python_truth(result);
      release_owned_value(result, registry);
      if (read) truth = *read ? 1 : 0;
      else failed = std::move(read.error());
    }
    if (!failed) caller.stack.push_back(Value::boolean(truth == 0));
  }
  if (failed) {
    const CodeObject* code = caller.code.get();
    if (code && caller.ip != 0 && caller.ip <= code->line_table.size())
      vm.current_start_byte = code->line_table[caller.ip - 1];
    return failed;
  }
  if (vm.frames.size() == 1 && !vm.vm_globals.empty()) refresh_outermost_frame(vm, caller);
  return std::nullopt;
}

namespace calls_detail {

bool is_absent(Value v) { return v.is_nil() || v.bits == value::kCanaryWord; }

// The loop variables of the module-level loops a function is made in,
// which it captures although they are module names: the slots the head of
// each loop stores its item into (after its ForIter, or its range step's
// counter), read from the code at the loop's PushBlock.
struct LoopSlots {
  std::vector<std::uint64_t> slots;
  bool any() const { return !slots.empty(); }
  bool has(std::uint64_t slot) const { return std::find(slots.begin(), slots.end(), slot) != slots.end(); }
};

LoopSlots module_loop_slots(const Frame& frame) {
  using brisel::vm::VMOpCode;
  LoopSlots out;
  const auto& code = frame.code->bytecode;
  for (const LoopBlock& b : frame.blocks) {
    if (b.loop_head == LoopBlock::kNoLoopHead) continue;
    // The loop's head: its first ForIter or ForRangeInt past the PushBlock
    // (the iterable's or the bounds' code lies between).
    std::size_t at = b.loop_head + 1;
    while (at < code.size() && code[at].opcode != VMOpCode::ForIter && code[at].opcode != VMOpCode::ForRangeInt &&
           code[at].opcode != VMOpCode::PushBlock && code[at].opcode != VMOpCode::PopBlock) {
      ++at;
    }
    if (at >= code.size() || (code[at].opcode != VMOpCode::ForIter && code[at].opcode != VMOpCode::ForRangeInt))
      continue;
    // A range loop's head copies its counter into the variable; a loop over
    // items stores the item or unpacks it into its targets; each store is
    // followed by its write to the module scope (LoadLocal, StoreScope).
    if (code[at].opcode == VMOpCode::ForRangeInt && at + 1 < code.size() && code[at + 1].opcode == VMOpCode::LoadLocal)
      ++at;
    for (++at; at < code.size(); ++at) {
      const VMOpCode op = code[at].opcode;
      if (op == VMOpCode::StoreLocal) {
        out.slots.push_back(code[at].arg);
      } else if (op == VMOpCode::LoadLocal && at + 1 < code.size() && code[at + 1].opcode == VMOpCode::StoreScope) {
        ++at;
      } else if (op != VMOpCode::UnpackSequence && op != VMOpCode::UnpackEx) {
        break;
      }
    }
  }
  return out;
}

// Whether an instruction reaches names other than through the code's
// `names` (the whole scope, a declaration's descriptor, a pattern, an
// exception or type named in a constant).
bool reaches_other_names(VMOpCode op) {
  switch (op) {
    case VMOpCode::Locals: case VMOpCode::Globals: case VMOpCode::MatchPattern: case VMOpCode::MatchPatternVM:
    case VMOpCode::MatchAssignPatternVM: case VMOpCode::MatchFail: case VMOpCode::CheckExcMatch:
    case VMOpCode::MakeStruct: case VMOpCode::MakeTrait: case VMOpCode::MakeEnum: case VMOpCode::MakeUnion:
    case VMOpCode::CheckUnion: case VMOpCode::CheckComposite: case VMOpCode::CheckGeneric:
    case VMOpCode::NdRecursion: case VMOpCode::NdMap:
      return true;
    default:
      return false;
  }
}

// A constant that names nothing: a number, text, nil or bool.
bool plain_constant(PyObject* obj) {
  return obj == Py_None || PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
         PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) || PyComplex_CheckExact(obj);
}

std::optional<std::vector<std::string>> find_capture_names(const CodeObject& code);

// CodeObject::capture_names, made once.
const std::vector<std::string>* capture_names(const CodeObject& code) {
  if (!code.capture_names_made.load(std::memory_order_acquire)) {
    std::call_once(code.capture_names_once, [&code] {
      code.capture_names = find_capture_names(code);
      code.capture_names_made.store(true, std::memory_order_release);
    });
  }
  return code.capture_names ? &*code.capture_names : nullptr;
}

// The names a function of `code` can look up or assign by name: its own
// and those of the functions it makes, at any depth. A name the code never
// mentions can be read by no code that runs in its scope, so a new closure
// need not keep it: the snapshot of the maker's locals keeps only these
// (a function made in a loop would otherwise hold the one made the turn
// before, and through it every earlier one). Code that may reach names
// another way keeps the whole snapshot.
std::optional<std::vector<std::string>> find_capture_names(const CodeObject& code) {
  if (!code.patterns.empty() || !code.union_specs.empty() || !code.composite_specs.empty() ||
      !code.generic_specs.empty())
    return std::nullopt;
  for (const Instruction& ins : code.bytecode) {
    if (reaches_other_names(ins.opcode)) return std::nullopt;
  }
  std::vector<std::string> names = code.names;
  for (Value c : code.constants) {
    if (!c.is_pyobj()) {
      if (c.is_struct()) return std::nullopt;
      continue;
    }
    PyRef obj(value_to_py(c));
    if (!obj.get()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (plain_constant(obj.get())) continue;
    if (!is_code_object_instance(obj.get())) return std::nullopt;
    SharedCode inner = code_of_instance(obj.get());
    if (!inner) {
      PyErr_Clear();
      return std::nullopt;
    }
    const std::vector<std::string>* more = capture_names(*inner);
    if (!more) return std::nullopt;
    names.insert(names.end(), more->begin(), more->end());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void convert_captured_structs(VM& vm, CaptureMap& map, bool* failed);

// The slots of `maker`'s locals that a function of `callee` made in its
// frames captures (those `only` names), in slot order: kept on the callee
// for its last maker, since a function made in a loop is made again and
// again by the same frame's code.
const std::vector<std::pair<std::uint64_t, CaptureName>>& capture_plan(const CodeObject& callee,
                                                                              const CodeObject& maker,
                                                                              const std::vector<std::string>& only) {
  CodeObject::CapturePlan& plan = callee.capture_plan;
  if (plan.maker_code == &maker && !plan.maker.expired()) return plan.slots;
  plan.maker = maker.weak_from_this();
  plan.maker_code = &maker;
  plan.slots.clear();
  for (const auto& entry : maker.slots_in_order()) {
    if (std::binary_search(only.begin(), only.end(), *entry.second))
      plan.slots.emplace_back(entry.first, capture_name(*entry.second));
  }
  return plan.slots;
}

// The snapshot of the frame's locals a new function closes over: those of
// `only` when given (capture_names of `callee`'s code). A module's frame
// leaves out its module names, which the function finds by name when it
// runs, but for the variables of the loops the function is made in: a
// function made in a loop sees that turn's loop variable, at the top level
// as in a function (a function called in the loop still reads the module
// name, which each turn writes).
// Into `map` (empty), where it lies: a new scope's own, at a closure's
// making, which would otherwise be moved twice.
void capture_locals_into(CaptureMap& map, VM& vm, const Frame& frame, bool* failed, const CodeObject* callee,
                         const std::vector<std::string>* only) {
  if (!frame.code) return;
  if (frame.closure && only && callee) {
    // A frame with a closure captures every name it holds that the function
    // can name: no globals to leave out.
    const std::size_t nslots = frame.locals.size();
    const auto& plan = capture_plan(*callee, *frame.code, *only);
    map.reserve(plan.size());
    bool structs = false;
    for (const auto& [slot, name] : plan) {
      if (slot >= nslots || is_absent(frame.locals[slot])) continue;
      const Value v = frame.locals[slot];
      value_clone(v);
      structs |= v.is_struct();
      // A plan's names are those of distinct slots.
      map.append_absent(name, v);
    }
    if (structs) convert_captured_structs(vm, map, failed);
    return;
  }
  const LoopSlots loop_slots = frame.closure || frame.blocks.empty() ? LoopSlots{} : module_loop_slots(frame);
  // In slot order, which is the order the names were first bound. The
  // cheap tests first: a module of many definitions makes a function at
  // each, over all its slots.
  const auto& order = frame.code->slots_in_order();
  std::size_t first = 0;
  bool prefix = false;  // the slots before the current one all name globals
  if (!frame.closure && !loop_slots.any()) {
    const CodeObject* code = frame.code.get();
    const auto cached = vm.capture_code.lock();
    if (cached.get() != code || vm.capture_stamp != vm.globals_stamp) {
      vm.capture_code = code->weak_from_this();
      vm.capture_stamp = vm.globals_stamp;
      vm.capture_global_prefix = 0;
    }
    if (!vm.capture_code.expired()) {
      first = std::min(vm.capture_global_prefix, order.size());
      prefix = true;
    }
  }
  const std::size_t nslots = frame.locals.size();
  for (std::size_t i = first; i < order.size(); ++i) {
    const auto& [slot, name_ptr] = order[i];
    const std::string& name = *name_ptr;
    if (slot >= nslots) {
      prefix = false;
      continue;
    }
    if (is_absent(frame.locals[slot])) {
      prefix = false;
      // The order is by slot, and a module of n definitions meets the
      // slots of its later definitions unbound at each: step over the run
      // of unbound slots in the locals themselves, then to the first entry
      // past it (entries of the skipped slots would all be passed over).
      std::size_t next = slot + 1;
      while (next < nslots && is_absent(frame.locals[next])) ++next;
      const auto past = std::lower_bound(order.begin() + static_cast<std::ptrdiff_t>(i) + 1, order.end(), next,
                                         [](const auto& entry, std::size_t s) { return entry.first < s; });
      i = static_cast<std::size_t>(past - order.begin()) - 1;
      continue;
    }
    const Value v = frame.locals[slot];
    if (!frame.closure && !(loop_slots.any() && loop_slots.has(slot)) &&
        vm.global_hints.find(vm.vm_globals, name_ptr)) {
      if (prefix) vm.capture_global_prefix = i + 1;
      continue;
    }
    prefix = false;
    if (only && !std::binary_search(only->begin(), only->end(), name)) continue;
    value_clone(v);
    map.emplace(name, v);
  }
  convert_captured_structs(vm, map, failed);
}

CaptureMap capture_locals(VM& vm, const Frame& frame, bool* failed, const CodeObject* callee,
                          const std::vector<std::string>* only) {
  CaptureMap map;
  capture_locals_into(map, vm, frame, failed, callee, only);
  return map;
}

// A closure never holds struct handles of the registry it was made in:
// each captured one becomes its Python object's handle.
void convert_captured_structs(VM& vm, CaptureMap& map, bool* failed) {
  StructRegistry* registry = vm.struct_registry.get();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->second.is_struct()) continue;
    PyObject* obj = value_to_py(it->second);
    release_owned_value(it->second, registry);
    if (!obj) {
      // The captures converted so far go with the map; the error stays set.
      it.value() = Value::nil();
      for (auto rest = std::next(it); rest != map.end(); ++rest) {
        if (!rest->second.is_struct()) continue;
        release_owned_value(rest->second, registry);
        rest.value() = Value::nil();
      }
      *failed = true;
      return;
    }
    auto h = object_table().insert(obj);
    if (!h) {
      Py_DECREF(obj);
      it.value() = Value::nil();
    } else {
      it.value() = Value::pyobj(*h);
    }
  }
}

// MakeFunction's site (CodeObject::MakeSite) of `code_value` in frames of
// `maker` under the instruction's `arg`, or null. A few per code: the
// closures a loop makes per turn.
constexpr std::size_t kMakeSites = 8;

CodeObject::MakeSite* find_make_site(const CodeObject& maker, Value code_value, std::uint32_t arg) {
  if (!code_value.is_pyobj()) return nullptr;
  for (CodeObject::MakeSite& site : maker.make_sites) {
    if (site.bits == code_value.bits && site.arg == arg) return &site;
  }
  return nullptr;
}

// Keeps what MakeFunction found for `code_value` when it is one of
// `maker`'s constants (whose word then names that object while `maker`
// lives) and there is room; the site kept, or null.
CodeObject::MakeSite* keep_make_site(const CodeObject& maker, Value code_value, std::uint32_t arg, PyObject* obj,
                                     const SharedCode& callee, const std::vector<std::string>* only,
                                     bool binds_self) {
  if (!code_value.is_pyobj() || maker.make_sites.size() >= kMakeSites) return nullptr;
  if (std::none_of(maker.constants.begin(), maker.constants.end(),
                   [&](Value c) { return c.bits == code_value.bits; }))
    return nullptr;
  // Room for all at once: a site found stays where it is while its
  // MakeFunction runs (what a capture converts may run Python code, and
  // another thread may make a function of this code meanwhile).
  if (maker.make_sites.capacity() < kMakeSites) maker.make_sites.reserve(kMakeSites);
  CodeObject::MakeSite& site = maker.make_sites.emplace_back();
  site.bits = code_value.bits;
  site.arg = arg;
  site.binds_self = binds_self;
  site.code_object = obj;
  site.callee = callee;
  site.only = only;
  return &site;
}

// A new scope of a function made at a site under a closure parent takes
// the layout of the last such scope made there when its names are the
// same in the same order (sibling closures: `make_adder(1)`,
// `make_adder(2)`), so that a hint of the function's code one of them ran
// holds for the next. The site holds the function's code, so no other
// code can take its place (the VM's closure hints, keyed by a name's
// address, trust a position under the layout without a look at the name).
// Scopes made with their own defaulted copies of the code share it too:
// their names sit in the same places.
void share_sibling_layout(CodeObject::MakeSite* site, NativeClosureScope& scope) {
  if (!site || scope.parent().kind() != ParentScope::Kind::Closure) return;
  const auto& entries = scope.captured().values_container();
  if (site->layout != 0 && site->layout_names.size() == entries.size()) {
    bool same = true;
    for (std::size_t i = 0; same && i < entries.size(); ++i) same = site->layout_names[i] == entries[i].first;
    if (same) {
      scope.share_layout(site->layout);
      return;
    }
  }
  site->layout_names.clear();
  for (const auto& entry : entries) site->layout_names.push_back(entry.first);
  site->layout = scope.layout_id();
}

// make_function_at_site, where memory may run out.
std::optional<Value> make_at_site(VM& vm, const Host& host, Frame& frame, Value code_value, std::uint32_t name_arg);

// The new function's entry in the VM's table, of `code` (its CodeObject
// `code_object`, taken over), closing over `scope` in `context`, its name
// bound to itself in the scope when `self_name` is given; its word.
Value enter_function(VM& vm, SharedCode code, PyObject* code_object, SharedScope scope, PyObject* context,
                     const std::string* self_name, CodeObject::MakeSite* site) {
  if (!vm.function_table) vm.function_table = std::make_shared<FunctionTable>();
  FunctionTable& table = *vm.function_table;
  const std::uint32_t index = table.take_index();
  // An entry take_index hands out holds nothing: filled in place.
  FunctionEntry& entry = table.entries[index];
  entry.code = std::move(code);
  entry.code_object = code_object;
  // The entry takes the maker's share (a closure is made per turn of a
  // loop: a count taken and given back is two locked instructions).
  NativeClosureScope& made = *scope;
  entry.closure = std::move(scope);
  entry.context = Py_XNewRef(context);
  if (self_name) made.define(*self_name, Value::vmfunc(index));
  share_sibling_layout(site, made);
  return Value::vmfunc(index);
}

// A copy of `code` whose defaults are `defaults` (taken over), its hot form
// left for its first run as a compiled function's is.
SharedCode with_defaults(const CodeObject& code, std::span<const Value> defaults) {
  CodeObject c;
  c.name = code.name;
  c.bytecode = code.bytecode;
  for (Value v : code.constants) {
    value_clone(v);
    c.constants.push_back(v);
  }
  c.names = code.names;
  c.varnames = code.varnames;
  c.nlocals = code.nlocals;
  c.nargs = code.nargs;
  c.defaults.assign(defaults.begin(), defaults.end());
  c.vararg_idx = code.vararg_idx;
  c.freevars = code.freevars;
  c.slotmap = code.slotmap;
  c.is_pure = code.is_pure;
  c.complexity = code.complexity;
  c.line_table = code.line_table;
  for (const auto& p : code.patterns) c.patterns.push_back(clone_pattern(p));
  c.union_specs = code.union_specs;
  c.composite_specs = code.composite_specs;
  c.generic_specs = code.generic_specs;
  c.encoded_body = code.encoded_body;
  c.definition = code.definition;
  c.bounds = code.proven_bounds();
  return share_deferring_hot_form(std::move(c));
}

}  // namespace calls_detail

HostResult<Value> make_function(VM& vm, const Host& host, Frame& frame, Value code_value, std::uint32_t name_arg,
                                std::span<const Value> defaults) {
  StructRegistry* registry = vm.struct_registry.get();
  const CodeObject* const maker = frame.code.get();
  CodeObject::MakeSite* site = maker ? find_make_site(*maker, code_value, name_arg) : nullptr;
  PyRef obj;
  const std::vector<std::string>* only = nullptr;
  SharedCode callee;
  bool is_code = true;
  bool binds_self = false;
  if (site) {
    // The constant holds the handle, which holds the object.
    release_owned_value(code_value, registry);
    obj.reset(Py_NewRef(site->code_object));
    callee = site->callee;
    only = site->only;
    binds_self = site->binds_self;
  } else {
    obj.reset(value_to_py(code_value));
    if (code_value.is_pyobj()) release_owned_value(code_value, registry);
    if (!obj.get()) {
      release_all(defaults, registry);
      return unexpected(vm_error_from_pending_pyerr());
    }
    is_code = is_code_object_instance(obj.get());
    if (is_code) {
      callee = code_of_instance(obj.get());
      if (callee) only = capture_names(*callee);
      else PyErr_Clear();
    }
    const std::uint32_t self_name = brisel::vm::make_function_self_name(name_arg);
    // A self-binding the function's code cannot name would never be read
    // (and the conversions leave a scope's own names out).
    binds_self = maker && self_name != 0 && self_name - 1 < maker->names.size() &&
                 (!only || std::binary_search(only->begin(), only->end(), maker->names[self_name - 1]));
    if (callee && maker) site = keep_make_site(*maker, code_value, name_arg, obj.get(), callee, only, binds_self);
  }
  bool capture_failed = false;
  CaptureMap captured = capture_locals(vm, frame, &capture_failed, callee.get(), only);
  if (capture_failed) {
    for (auto& entry : captured) release_owned_value(entry.second, registry);
    release_all(defaults, registry);
    return unexpected(vm_error_from_pending_pyerr());
  }
  ParentScope parent = host.capture_scope(frame.closure.shared());
  SharedScope scope = NativeClosureScope::make(std::move(captured), std::move(parent));
  PyObject* context = host.context();
  if (!is_code) {
    release_all(defaults, registry);
    std::string what = obj.get() == Py_None ? "'None' is not an instance of 'CodeObject'"
                                          : bind::type_mismatch_text(obj.get(), "CodeObject");
    return unexpected(VMError::type_error("Expected CodeObject: " + what));
  }
  // The share taken above, or the failure to take it again for its text.
  SharedCode code = callee ? std::move(callee) : code_of_instance(obj.get());
  if (!code) {
    release_all(defaults, registry);
    return unexpected(python_error_text());
  }
  if (!defaults.empty()) {
    // Defaults evaluated at the definition: this function's own code.
    code = with_defaults(*code, defaults);
    PyObject* own = code_object_to_py(code);
    if (!own) return unexpected(python_error_text());
    obj.reset(own);
  }
  return enter_function(vm, std::move(code), obj.release(), std::move(scope), context,
                        binds_self ? &maker->names[brisel::vm::make_function_self_name(name_arg) - 1] : nullptr,
                        site);
}

std::optional<Value> make_function_at_site(VM& vm, const Host& host, Frame& frame, Value code_value,
                                           std::uint32_t name_arg) {
  try {
    return make_at_site(vm, host, frame, code_value, name_arg);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

namespace calls_detail {

std::optional<Value> make_at_site(VM& vm, const Host& host, Frame& frame, Value code_value, std::uint32_t name_arg) {
  const CodeObject* const maker = frame.code.get();
  CodeObject::MakeSite* const site = maker ? find_make_site(*maker, code_value, name_arg) : nullptr;
  if (!site || brisel::vm::make_function_pushed_defaults(name_arg) != 0) return std::nullopt;
  StructRegistry* registry = vm.struct_registry.get();
  // Both hosts' parent of a scope made under a closure is that closure.
  SharedScope scope = NativeClosureScope::make(
      CaptureMap(), frame.closure ? ParentScope::closure(frame.closure.shared()) : host.capture_scope(nullptr));
  bool capture_failed = false;
  capture_locals_into(scope->captured_to_fill(), vm, frame, &capture_failed, site->callee.get(), site->only);
  if (capture_failed) {
    // Undone (the scope releases what it took): make_function meets the
    // failure again and reports it.
    scope.reset();
    PyErr_Clear();
    return std::nullopt;
  }
  const Value made =
      enter_function(vm, site->callee, Py_NewRef(site->code_object), std::move(scope), host.context(),
                     site->binds_self ? &maker->names[brisel::vm::make_function_self_name(name_arg) - 1] : nullptr,
                     site);
  release_owned_value(code_value, registry);
  return made;
}

}  // namespace calls_detail

PyObject* make_method_function(VM& vm, Frame& frame, const Host& host, PyObject* code) {
  std::optional<Value> code_value = value_from_py(code);
  if (!code_value) return nullptr;
  HostResult<Value> fn = make_function(vm, host, frame, *code_value, 0, {});
  if (!fn) {
    vm_error_to_pyerr(std::move(fn.error()));
    return nullptr;
  }
  PyObject* method = value_to_py(*fn);
  // The word goes here: the method object alone reaches the entry, which
  // can then go with it.
  if (method && vm.function_table && current_tables().functions == vm.function_table.get() &&
      fn->index() < vm.function_table->entries.size()) {
    vm.function_table->entries[fn->index()].object_only = true;
    // Method call sites keep the entry by its index.
    vm.function_table->entries[fn->index()].retired = true;
  }
  return method;
}

HostResult<Value> load_scope_slow(VM& vm, const Host& host, Frame& frame, std::string_view name) {
  (void)vm;
  if (frame.closure) {
    if (auto v = frame.closure->resolve(name)) return *v;
  }
  BRISEL_TRY(found, host.get_global(name));
  if (!found) return unexpected(VMError::name_error(std::string(name)));
  return *found;
}

HostResult<void> store_scope_names(VM& vm, const Host& host, Frame& frame, std::string_view name, Value value,
                                   std::atomic<std::uint64_t>* globals_hint) {
  StructRegistry* registry = vm.struct_registry.get();
  // The outermost frame's own store has written its slot already; any other
  // writer may set that frame's slot of the name apart from the entry.
  if (!vm.frames.single() || frame.closure || !frame.code) {
    ++vm.globals_writes;
  } else {
    const auto slot = frame.code->slotmap.find(name);
    if (slot == frame.code->slotmap.end() || slot->second >= frame.locals.size() ||
        frame.locals[slot->second].bits != value.bits)
      ++vm.globals_writes;
  }
  // Under the stamp the hint was taken with nothing was erased: the entry
  // there is still the name's.
  const std::uint64_t hint = globals_hint ? globals_hint->load(std::memory_order_relaxed) : 0;
  const bool hinted = hint != 0 && (hint >> kScopeHintShift) == vm.globals_stamp &&
                      (hint & kScopeHintPosition) < vm.vm_globals.size();
  auto it = hinted ? vm.vm_globals.begin() + static_cast<std::ptrdiff_t>(hint & kScopeHintPosition)
                   : vm.vm_globals.find(name);
  auto note = [&](std::size_t position) {
    if (globals_hint && !hinted && vm.globals_stamp >> (64 - kScopeHintShift) == 0 && position <= kScopeHintPosition)
      globals_hint->store((vm.globals_stamp << kScopeHintShift) | position, std::memory_order_relaxed);
  };
  if (frame.closure && frame.closure->contains(name)) {
    if (it != vm.vm_globals.end()) {
      value_clone(value);
      const Value old = it->second;
      it.value() = value;
      release_owned_value(old, registry);
    }
    note_global_write();
    if (!frame.closure->assign_existing(name, value, registry)) release_owned_value(value, registry);
    return {};
  }
  // vm_globals takes the popped reference; the host stores its own copy.
  // The loops hold the interpreter lock: a freed handle's object goes at once.
  if (it != vm.vm_globals.end()) {
    const auto position = static_cast<std::size_t>(it - vm.vm_globals.begin());
    note(position);
    const Value old = it->second;
    it.value() = value;
    release_holding_gil(old, registry);
    if (defers_global_store(vm, host.object)) {
      // The host's map takes the value when someone next reads it.
      defer_global_store(vm, position);
      return {};
    }
  } else {
    vm.vm_globals.emplace(std::string(name), value);
    vm.renew_builtins_epoch();
    note(vm.vm_globals.size() - 1);
  }
  note_global_write();
  auto previous = host.set_global(name, value);
  if (!previous) return unexpected(std::move(previous.error()));
  if (*previous) release_holding_gil(**previous, registry);
  return {};
}

void patch_closure(VM& vm, const CodeObject& code, const NativeClosureScope* frame_scope, Value function,
                   Value value, std::uint32_t name_arg) {
  StructRegistry* registry = vm.struct_registry.get();
  if (!function.is_vmfunc() || !value.is_vmfunc()) {
    release_owned_value(value, registry);
    release_owned_value(function, registry);
    return;
  }
  FunctionTable* table = vm.function_table.get();
  if (name_arg >= code.names.size() || !table || function.index() >= table->entries.size()) return;
  const SharedScope& scope = table->entries[function.index()].closure;
  if (!scope) return;
  // The patch is for a function this frame made (a definition of the
  // block); the local may hold another by now (`chain = compose(chain, f)`
  // after `chain = (x) => { x }`), whose own captured name must stay.
  const ParentScope& parent = scope->parent();
  const bool made_here = frame_scope ? parent.kind() == ParentScope::Kind::Closure &&
                                           parent.closure_scope().get() == frame_scope
                                     : parent.kind() != ParentScope::Kind::Closure;
  if (made_here) scope->define(code.names[name_arg], value);
}

}  // namespace brisel::kiln::vm
