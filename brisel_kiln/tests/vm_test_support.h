// Test support for the interpreter loop: a small in-test host (a map of
// globals, and Python's operator functions for the operator fallback and
// containment) and `run_source`, which takes a program through the real
// parser and the standalone compiler and runs it on the VM.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_core/src/parser/source_ir.h"
#include "brisel_vm/src/compiler/pure_compiler.h"
#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/host/host_ops.h"
#include "brisel_kiln/src/vm/host/host_shared_ops.h"
#include "brisel_kiln/src/vm/py_interop/code_from_pure.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm::vm_testing {

// Globals by name (each holding one reference); "define_x" is a name whose
// lookup defines "x" as 1.
struct FakeHost {
  std::map<std::string, Value, std::less<>> globals;
  int lookups = 0;
  std::vector<std::string> deleted;
  std::optional<HostOperators> ops;

  FakeHost() = default;
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  ~FakeHost() {
    for (auto& [name, v] : globals) value_release(v);
  }
  const HostOperators& operators() {
    if (!ops) ops = load_host_operators();
    return *ops;
  }
};

inline FakeHost& fake(void* h) { return *static_cast<FakeHost*>(h); }

inline HostInterface fake_table() {
  HostInterface t{};
  t.get_global = [](void* h, std::string_view name) -> HostResult<std::optional<Value>> {
    FakeHost& f = fake(h);
    ++f.lookups;
    if (name == "define_x") {
      f.globals["x"] = Value::int47(1);
      return std::optional<Value>(Value::nil());
    }
    auto it = f.globals.find(name);
    if (it == f.globals.end()) return std::optional<Value>();
    value_clone(it->second);
    return std::optional<Value>(it->second);
  };
  t.set_global = [](void* h, std::string_view name, Value v) -> HostResult<std::optional<Value>> {
    FakeHost& f = fake(h);
    value_clone(v);
    auto [it, added] = f.globals.try_emplace(std::string(name), v);
    if (added) return std::optional<Value>();
    Value old = it->second;
    it->second = v;
    return std::optional<Value>(old);
  };
  t.delete_global = [](void* h, std::string_view name) -> HostResult<std::optional<Value>> {
    FakeHost& f = fake(h);
    auto it = f.globals.find(name);
    if (it == f.globals.end()) return std::optional<Value>();
    f.deleted.emplace_back(name);
    Value v = it->second;
    f.globals.erase(it);
    return std::optional<Value>(v);
  };
  t.call_object = [](void* h, std::uint8_t op, Value a, Value b) -> HostResult<Value> {
    return call_host_operator(fake(h).operators(), op, a, b);
  };
  t.get_iter = [](void* h, PyObject* obj) -> HostResult<PyObject*> {
    return host_get_iter(fake(h).operators(), obj);
  };
  t.has_global = [](void* h, std::string_view name) { return fake(h).globals.count(name) > 0; };
  // New closures of module-level code have no parent: globals are reached
  // through the host.
  t.capture_scope = [](void*, const std::shared_ptr<NativeClosureScope>& scope) {
    return scope ? ParentScope::closure(scope) : ParentScope();
  };
  t.context = [](void*) -> PyObject* { return nullptr; };
  // Broadcasts and ND work are not this host's business.
  t.broadcast = [](void*, PyObject*, PyObject*, PyObject*, bool, PyObject*) -> HostResult<PyObject*> {
    return unexpected(VMError::runtime_error("no broadcast"));
  };
  using NdOp = HostResult<PyObject*> (*)(void*, PyObject*, PyObject*);
  const NdOp no_nd = [](void*, PyObject*, PyObject*) -> HostResult<PyObject*> {
    return unexpected(VMError::runtime_error("no ND"));
  };
  t.nd_recursion = t.nd_map = t.broadcast_nd_recursion = t.broadcast_nd_map = no_nd;
  t.contains_fn = [](void* h) { return host_contains_fn(fake(h).operators()); };
  t.getitem = [](void*, Value obj, Value key) -> HostResult<Value> { return host_getitem(obj, key); };
  t.setitem = [](void*, Value obj, Value key, Value v) -> HostResult<void> { return host_setitem(obj, key, v); };
  t.registry = [](void*) -> HostResult<PyObject*> { return unexpected(VMError::runtime_error("Context not available")); };
  t.release = [](void*) {};
  t.getattr = [](void*, Value obj, std::string_view name) -> HostResult<Value> { return host_getattr(obj, name); };
  t.setattr = [](void*, Value obj, std::string_view name, Value v) -> HostResult<void> {
    return host_setattr(obj, name, v);
  };
  t.is_true = [](void* h, Value item, Value container) -> HostResult<Value> {
    return host_is_true(fake(h).operators(), item, container);
  };
  t.update_globals = [](void* h, PyObject* dict) -> HostResult<void> {
    for (const auto& [name, v] : fake(h).globals) {
      PyObject* obj = value_to_py(v);
      PyDict_SetItemString(dict, name.c_str(), obj);
      Py_DECREF(obj);
    }
    return {};
  };
  return t;
}

inline const HostInterface& fake_host_table() {
  static const HostInterface table = fake_table();
  return table;
}

// repr() of the value's Python form.
inline std::string repr_text(Value v) {
  PyObject* obj = value_to_py(v);
  PyObject* r = obj ? PyObject_Repr(obj) : nullptr;
  std::string out = "<no repr>";
  if (r) {
    if (const char* s = PyUnicode_AsUTF8(r)) out = s;
  }
  if (PyErr_Occurred()) PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(obj);
  return out;
}

// The standalone code of a program, converted into a shared code object;
// null with `error` set when a step fails.
inline SharedCode compile_source(std::string_view source, std::string& error) {
  brisel::testing::ensure_python();
  auto ir = brisel::parser::source_to_ir(source);
  if (!ir) {
    error = "parse error: " + ir.error();
    return nullptr;
  }
  standalone::PureCompiler compiler;
  auto unit = compiler.compile(*ir);
  if (!unit) {
    error = "compile error: " + unit.error().display();
    return nullptr;
  }
  std::optional<CodeObject> code = code_object_from_pure(unit->code, unit->functions);
  if (!code) {
    error = "conversion error: " + vm_error_from_pending_pyerr().display();
    return nullptr;
  }
  return share(std::move(*code));
}

// Runs a program on `vm` with `host`: the result's repr, or the error's
// display text ("TypeError: ..."). Parse, compile and conversion failures
// give a text naming the step.
inline std::string run_source(VM& vm, FakeHost& host, std::string_view source) {
  std::string error;
  SharedCode code = compile_source(source, error);
  if (!code) return error;
  RunResult r = run_standalone(vm, std::move(code), {}, Host{&host, &fake_host_table()});
  if (!r) return r.error().display();
  std::string out = repr_text(*r);
  value_release(*r);
  return out;
}

// The same on a fresh VM and host.
inline std::string run_source(std::string_view source) {
  VM vm;
  FakeHost host;
  return run_source(vm, host, source);
}

}  // namespace brisel::kiln::vm::vm_testing
