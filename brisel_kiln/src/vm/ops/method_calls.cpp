// CallMethod: the callable a name denotes on a receiver, called with or
// without the receiver first, without a bound-method object in between.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel_core/src/common/text.h"

#include "brisel_kiln/src/vm/convert.h"
#include "brisel_kiln/src/vm/error_convert.h"
#include "brisel_kiln/src/vm/frame/owned_value.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/plugin_values.h"
#include "brisel_kiln/src/vm/struct_registry.h"
#include "brisel_kiln/src/vm/super_proxy.h"
#include "brisel_kiln/src/vm/symbols.h"

namespace brisel::kiln::vm {
namespace method_calls_detail {

void drop_call_args(std::vector<Value>& values) {
  for (Value v : values) release_owned_value(v);
  values.clear();
}

// Calls `fn` (borrowed) through Python with the argument values (taken),
// by vectorcall from a buffer on the stack for the usual few arguments.
HostResult<Value> call_python(PyObject* fn, std::vector<Value> args) {
  constexpr std::size_t kInline = 8;
  PyObject* inline_args[kInline];
  std::vector<PyObject*> heap_args;
  PyObject** argv = inline_args;
  if (args.size() > kInline) {
    heap_args.resize(args.size());
    argv = heap_args.data();
  }
  const std::size_t n = args.size();
  std::size_t made = 0;
  for (; made < n; ++made) {
    argv[made] = value_to_py(args[made]);
    if (!argv[made]) break;
  }
  drop_call_args(args);
  PyObject* result = nullptr;
  if (made == n) result = PyObject_Vectorcall(fn, argv, n, nullptr);
  for (std::size_t i = 0; i < made; ++i) Py_DECREF(argv[i]);
  if (!result) return unexpected(vm_error_from_pending_pyerr());
  auto v = value_from_py(result);
  Py_DECREF(result);
  if (!v) return unexpected(vm_error_from_pending_pyerr());
  return *v;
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

// The call of `fn` (borrowed): its frame entered when it is a function
// object and entering is allowed, else through Python.
CallResult call_callable(VM& vm, PyObject* fn, std::vector<Value> args, bool may_enter) {
  if (may_enter) {
    if (auto step = enter_function_object(vm, fn, args)) return std::move(*step);
  }
  BRISEL_TRY(v, call_python(fn, std::move(args)));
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

CallResult call_on_struct(VM& vm, Value receiver, std::string_view name, std::vector<Value> args, bool may_enter) {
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
  const auto i = type->field_index(name);
  if (const auto word = i ? reg.field_word(receiver.index(), *i) : std::nullopt) {
    PyObject* fn = value_to_py(*word);
    release_owned_value(receiver, &reg);
    auto r = call_callable(vm, fn, std::move(args), may_enter);
    Py_DECREF(fn);
    return r;
  }
  if (PyObject* fn = type->methods.find(name)) {
    Py_INCREF(fn);
    args.insert(args.begin(), receiver);
    auto r = call_callable(vm, fn, std::move(args), may_enter);
    Py_DECREF(fn);
    return r;
  }
  if (PyObject* fn = type->static_methods.find(name)) {
    Py_INCREF(fn);
    release_owned_value(receiver, &reg);
    auto r = call_callable(vm, fn, std::move(args), may_enter);
    Py_DECREF(fn);
    return r;
  }
  return fail(struct_attribute_error(*type, name));
}

// The interned str of a method name (borrowed; kept for the process), or
// null with a Python error set. Method names come from code objects, so
// the set stays small.
PyObject* interned_name(std::string_view name) {
  static auto* names = new std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>>();
  if (auto it = names->find(name); it != names->end()) return it->second;
  PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!s) return nullptr;
  PyUnicode_InternInPlace(&s);
  names->emplace(std::string(name), s);
  return s;
}

HostResult<Value> call_on_python(VM& vm, PyObject* obj, std::string_view name, std::vector<Value> args) {
  auto fail = [&](VMError e) -> HostResult<Value> {
    drop_call_args(args);
    return unexpected(std::move(e));
  };
  if (const PluginObjectOps* plugin = plugin_object_ops(); plugin && plugin->is_instance(obj)) {
    auto handle = plugin->handle(obj);
    if (!handle) {
      PyErr_Clear();
      return fail(VMError::runtime_error("invalid plugin object"));
    }
    // Plugin objects carry no call-method callback.
    return fail(VMError::runtime_error("plugin object has no method '" + std::string(name) + "'"));
  }
  if (auto it = vm.struct_type_index.find(obj); it != vm.struct_type_index.end()) {
    const StructType* type = vm.struct_registry ? vm.struct_registry->type(it->second) : nullptr;
    if (!type) return fail(VMError::runtime_error("invalid struct type index " + std::to_string(it->second)));
    PyObject* fn = type->static_methods.find(name);
    if (!fn) return fail(VMError::runtime_error(struct_attribute_error(*type, name)));
    Py_INCREF(fn);
    auto r = call_python(fn, std::move(args));
    Py_DECREF(fn);
    return r;
  }
  PyTypeObject* proxy_type = type_object_SuperProxy();
  if (proxy_type && PyObject_TypeCheck(obj, proxy_type)) {
    PyObject* fn = PyObject_GetAttrString(obj, std::string(name).c_str());
    if (!fn) {
      PyErr_Clear();
      return fail(VMError::runtime_error("super has no method '" + std::string(name) + "'"));
    }
    auto r = call_python(fn, std::move(args));
    Py_DECREF(fn);
    return r;
  }
  PyObject* fn = nullptr;
  if (PyObject* key = interned_name(name)) fn = PyObject_GetAttr(obj, key);
  if (!fn) {
    PyObject* exc = PyErr_GetRaisedException();
    const std::string message = exc ? py_error_display(exc) : std::string();
    Py_XDECREF(exc);
    return fail(VMError::runtime_error(attribute_error_with_suggestion(obj, name, message)));
  }
  auto r = call_python(fn, std::move(args));
  Py_DECREF(fn);
  return r;
}

}  // namespace method_calls_detail

using namespace method_calls_detail;

CallResult call_method(VM& vm, Value receiver, std::string_view name, std::vector<Value> args, bool may_enter) {
  if (receiver.is_symbol()) {
    if (PyObject* fn = lookup_symbol_method(vm, name, receiver.index())) {
      args.insert(args.begin(), receiver);
      auto r = call_python(fn, std::move(args));
      Py_DECREF(fn);
      return as_step(std::move(r));
    }
  }
  if (receiver.is_struct() && vm.struct_registry) return call_on_struct(vm, receiver, name, std::move(args), may_enter);
  PyObject* obj = value_to_py(receiver);
  release_owned_value(receiver, vm.struct_registry.get());
  auto r = call_on_python(vm, obj, name, std::move(args));
  Py_DECREF(obj);
  return as_step(std::move(r));
}

}  // namespace brisel::kiln::vm
