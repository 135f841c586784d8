// The REPL's in-process engine: each input is parsed, analysed, compiled a
// top-level statement at a time and run on the session's own VM with the
// Python-backed host, whose globals are the `globals` dict of the session's
// Python context. Pragma statements go to the session pragma context
// instead of the VM.
#include "brisel_repl/src/executor/engine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/parser/transform.h"
#include "brisel_kiln/src/pipeline/compile.h"
#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/enums/enum_objects.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/function_host.h"
#include "brisel_kiln/src/vm/host/python_host.h"
#include "brisel_kiln/src/vm/host/vm_host.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_repl/src/executor/python_lock.h"
#include "brisel_repl/src/executor/result_display.h"
#include "brisel_repl/src/executor/syntax_report.h"

namespace brisel::repl {
namespace engine_detail {

namespace kvm = kiln::vm;
using kvm::Value;

// This module's copy of the interpreter needs the same hooks the `_kiln`
// module installs into its own copy.
void install_hooks_once() {
  static std::once_flag once;
  // std::call_once installs the hooks a single time per process however many engines are built,
  // and a second thread constructing an engine meanwhile waits until they are in place.
  std::call_once(once, [] {
    kvm::install_struct_registry();
    kvm::install_struct_objects();
    kvm::install_enum_objects();
    kvm::install_vmfunction_ops();
    kvm::install_method_function_maker(kvm::make_method_function);
    kvm::install_function_runner();
    kvm::install_broadcast_classes();
  });
}

// Accepts nullptr so that callers can pass the result of a failed Python call straight in. The
// error that call left pending, or one from the encoding itself (a lone surrogate, for instance),
// is cleared here and "?" stands for the text. The reference stays with the caller.
std::string utf8_of(PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text, &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  // Built from the explicit length, so a text with an embedded NUL is kept whole.
  return std::string(s, static_cast<std::size_t>(n));
}

// `repr()` of an object as UTF-8; "?" when it fails.
std::string repr_of(PyObject* obj) {
  PyObject* s = PyObject_Repr(obj);
  std::string text = utf8_of(s);
  Py_XDECREF(s);
  return text;
}

std::string type_name_of(PyObject* obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  std::string text = utf8_of(name);
  Py_XDECREF(name);
  return text;
}

// Drops a run's value, a struct handle through the VM's registry.
void release_value(kvm::VM& vm, Value v) {
  // Struct values are handles counted in the VM's registry, so they are given back there;
  // everything else goes through value_release. A value must pass through here once, while the VM
  // still exists.
  if (v.is_struct()) {
    if (vm.struct_registry) kvm::release_struct_handle(*vm.struct_registry, v.index());
    return;
  }
  kvm::value_release(v);
}

// Interrupts and exits get fixed texts because executor.h promises callers exactly
// "KeyboardInterrupt" and "exit(n)"; an exit with code 3 comes back as "exit(3)".
std::string run_error_text(const kvm::VMError& error) {
  if (error.is(kvm::VMErrorKind::Interrupted)) return "KeyboardInterrupt";
  if (error.is(kvm::VMErrorKind::Exit)) return "exit(" + std::to_string(error.exit_code()) + ")";
  return error.display();
}

// Compiles one statement (or a whole non-program IR) and runs it; the value
// is owned by the caller.
Result<Value, std::string> run_ir(ReplExecutor::Engine& e, const ir::IR& node) {
  auto code = kiln::pipeline::compile_pipeline_ir(node);
  if (!code) return unexpected("Compilation error: " + code.error());
  // A fresh host is made for each statement over the VM's context, so execute must have set
  // e.vm->context before calling this.
  std::unique_ptr<kvm::PyContextHost> made = kvm::make_py_context_host(e.vm->context);
  if (!made) return unexpected(take_python_error());
  // Ownership leaves the unique_ptr here, which is why host.release() must follow the run on
  // success and failure alike, before the result is looked at.
  const kvm::Host host = kvm::as_host(made.release());
  auto result = kvm::run_standalone(*e.vm, std::move(*code), {}, host);
  host.release();
  if (!result) return unexpected(run_error_text(result.error()));
  return *result;
}

// The context's `globals` (a new reference), or nullptr with no error set.
PyObject* globals_of(ReplExecutor::Engine& e) {
  if (!e.context) return nullptr;
  PyObject* globals = PyObject_GetAttrString(e.context, "globals");
  if (!globals) PyErr_Clear();
  return globals;
}

// The emptiness test comes first because name[0] is read next. The leading underscore rule also
// keeps out the `_` that execute stores after a run.
bool is_user_name(const ReplExecutor::Engine& e, const std::string& name) {
  return !name.empty() && name[0] != '_' && !e.startup_names.contains(name);
}

// The user globals as (name, value) sorted by name; values are new references.
std::vector<std::pair<std::string, PyObject*>> user_globals(ReplExecutor::Engine& e) {
  // Failures give an empty or shorter list instead of an error, since these listings have no way
  // to report one. The caller must hold the interpreter lock and hand the list to release() before
  // letting go of it.
  std::vector<std::pair<std::string, PyObject*>> out;
  PyObject* globals = globals_of(e);
  if (!globals) return out;
  PyObject* items = PyObject_CallMethod(globals, "items", nullptr);
  PyObject* iter = items ? PyObject_GetIter(items) : nullptr;
  Py_XDECREF(items);
  Py_DECREF(globals);
  if (!iter) {
    PyErr_Clear();
    return out;
  }
  while (PyObject* pair = PyIter_Next(iter)) {
    if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(pair, 0))) {
      std::string name = utf8_of(PyTuple_GET_ITEM(pair, 0));
      // The tuple lends its items only until the Py_DECREF below, so the value needs its own
      // reference. That also keeps it alive if a later repr() or dir() runs Python code that
      // changes the globals.
      if (is_user_name(e, name)) out.emplace_back(std::move(name), Py_NewRef(PyTuple_GET_ITEM(pair, 1)));
    }
    Py_DECREF(pair);
  }
  // PyIter_Next returns nullptr both at the end and on an error, such as a dict resized during
  // iteration; in the second case the names gathered so far are kept.
  PyErr_Clear();
  Py_DECREF(iter);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void release(std::vector<std::pair<std::string, PyObject*>>& items) {
  for (auto& item : items) Py_DECREF(item.second);
  items.clear();
}

// A value text no longer than 60 bytes: its first 57 (on a character
// boundary) and "...".
std::string shortened(std::string text) {
  // The limit counts bytes, not characters. A 61-byte ASCII text becomes 57 bytes plus "...", 60
  // in all. If byte 57 continues a character that began at byte 56, the cut moves back to 56 and
  // the result is 59 bytes, so no UTF-8 sequence is split.
  if (text.size() <= 60) return text;
  std::size_t cut = 57;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

}  // namespace engine_detail

// Needs no Python context and does not fail on a refused grammar: the reason is kept in
// parser_failure, and front_end returns it for each input.
ReplExecutor::Engine::Engine() : vm(std::make_unique<kiln::vm::VM>()), analyser(semantic::semantic_analyzer_new()) {
  engine_detail::install_hooks_once();
  vm->struct_registry = kiln::vm::StructRegistry::create();
  vm->struct_registry_id = vm->struct_registry->id;
  vm->enum_registry = std::make_shared<kiln::vm::EnumRegistry>();
  vm->function_table = std::make_shared<kiln::vm::FunctionTable>();
  kiln::vm::remember_struct_registry(vm->struct_registry_id, vm->struct_registry);
  parser = ts_parser_new();
  const TSLanguage* language = tree_sitter_brisel();
  if (!ts_parser_set_language(parser, language)) {
    parser_failure = "Failed to set language: Incompatible language version " +
                     std::to_string(ts_language_abi_version(language)) + ". Expected minimum " +
                     std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + ", maximum " +
                     std::to_string(TREE_SITTER_LANGUAGE_VERSION);
  }
}

// Order matters: the shared table pointers are cleared while the VM's tables still exist to
// compare with, then the Python-owning members are dropped under the lock.
ReplExecutor::Engine::~Engine() {
  ts_parser_delete(parser);
  kiln::vm::CurrentTables& t = kiln::vm::current_tables();
  // Each pointer is cleared only if it refers to this VM's own table, so tables published by
  // another VM stay in force.
  if (t.functions == vm->function_table.get()) t.functions = nullptr;
  if (t.structs == vm->struct_registry.get()) t.structs = nullptr;
  if (t.symbols == &vm->symbol_table) t.symbols = nullptr;
  if (t.enums == vm->enum_registry.get()) t.enums = nullptr;
  // A session that never ran anything holds nothing of Python's (and the
  // tests of the session state run without an interpreter).
  if (!Py_IsInitialized()) return;
  PythonLock lock;
  // Reset by hand because members are destroyed after this body ends, when the lock has been
  // released, and the VM holds a reference to the Python context.
  vm.reset();
  Py_CLEAR(context);
  Py_CLEAR(pragma_context);
}

// Each stage returns at its first failure, so later stages see only input the earlier ones
// accepted. The analyser belongs to the session and is the same object for every input.
Result<ir::IR, std::string> front_end(ReplExecutor::Engine& e, std::string_view code) {
  if (!e.parser_failure.empty()) return unexpected(e.parser_failure);
  TSTree* tree = ts_parser_parse_string(e.parser, nullptr, code.data(), static_cast<std::uint32_t>(code.size()));
  if (!tree) return unexpected(std::string("Parse failed"));
  struct TreeGuard {
    TSTree* tree;
    // Frees the tree on every return below. The root node points into the tree, so the guard has
    // to outlive the syntax report and the transform.
    ~TreeGuard() { ts_tree_delete(tree); }
  } guard{tree};
  const TSNode root = ts_tree_root_node(tree);
  if (auto report = syntax_report(root, code)) return unexpected(std::move(*report));
  auto ir = parser::transform_node(root, code);
  if (!ir) return unexpected(std::move(ir.error()));
  return semantic::analyze_ir(e.analyser, std::move(*ir));
}

bool is_pragma_statement(const ir::IR& statement) {
  const auto* op = statement.as<ir::Op>();
  return op && op->opcode == ir::IROpCode::Pragma;
}

ReplExecutor::ReplExecutor() : engine_(std::make_unique<Engine>()) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Engine type, which executor.h only declares.
ReplExecutor::~ReplExecutor() = default;

std::shared_ptr<std::atomic<bool>> ReplExecutor::interrupt_flag() { return engine_->vm->interrupt_flag; }

Result<ExecResult, std::string> ReplExecutor::execute(const std::string& code) {
  using namespace engine_detail;
  Engine& e = *engine_;
  // Runs before the lock is taken, so a syntax or semantic error is reported without building the
  // Python context.
  BRISEL_TRY(analysed, front_end(e, code));
  PythonLock lock;
  if (auto ready = ensure_context(e); !ready) return unexpected("Failed to initialize context: " + ready.error());
  // The VM keeps its own reference beside the engine's. They differ on the first successful setup,
  // when the VM's pointer is replaced; later inputs skip this.
  if (e.vm->context != e.context) {
    Py_XDECREF(e.vm->context);
    e.vm->context = Py_NewRef(e.context);
  }

  // The value of the last statement run, released on every way out.
  struct Current {
    kvm::VM& vm;
    std::optional<Value> value;
    ~Current() {
      if (value) release_value(vm, *value);
    }
    // Takes ownership of the new value and releases the one before, so after three value-giving
    // statements only the third is left to show.
    void keep(Value v) {
      if (value) release_value(vm, *value);
      value = v;
    }
  } current{*e.vm, std::nullopt};
  const auto* program = analysed.as<ir::Program>();
  if (program && !program->items.empty()) {
    bool pragmas = false;
    for (const ir::IR& statement : program->items) {
      if (statement.is<ir::None>()) continue;
      if (is_pragma_statement(statement)) {
        BRISEL_TRY_VOID(apply_pragma(e, statement));
        pragmas = true;
        continue;
      }
      BRISEL_TRY(value, run_ir(e, statement));
      current.keep(value);
    }
    if (pragmas) BRISEL_TRY_VOID(push_pragma_settings(e));
  } else if (is_pragma_statement(analysed)) {
    BRISEL_TRY_VOID(apply_pragma(e, analysed));
    BRISEL_TRY_VOID(push_pragma_settings(e));
    // Returns an empty result at once; `_` keeps its earlier value.
    return ExecResult{};
  } else {
    BRISEL_TRY(value, run_ir(e, analysed));
    current.keep(value);
  }

  // Only a borrowed copy: `current` still owns the value and releases it when the function
  // returns, after the conversion and display are finished.
  const Value result = current.value ? *current.value : Value::nil();
  kvm::PublishTables publish(e.vm->tables());
  PyObject* obj = kvm::value_to_py(result);
  if (!obj) return unexpected(take_python_error());
  if (PyObject* globals = globals_of(e)) {
    // `_` is a convenience; failing to set it loses nothing else.
    PyObject* key = PyUnicode_FromString("_");
    if (!key || PyObject_SetItem(globals, key, obj) < 0) PyErr_Clear();
    Py_XDECREF(key);
    Py_DECREF(globals);
  }
  // The display works from both the VM value and its Python form, so `obj` is released only
  // afterwards.
  auto shown = display_value(result, obj);
  Py_DECREF(obj);
  return shown;
}

std::vector<std::string> ReplExecutor::user_names() {
  using namespace engine_detail;
  PythonLock lock;
  auto items = user_globals(*engine_);
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.first);
  release(items);
  return names;
}

std::vector<VariableInfo> ReplExecutor::describe_variables() {
  using namespace engine_detail;
  PythonLock lock;
  auto items = user_globals(*engine_);
  std::vector<VariableInfo> out;
  // The type name and repr() may run or touch Python objects, so this stays under the lock, with
  // the list's references still held.
  for (const auto& [name, value] : items) out.push_back({name, type_name_of(value), shortened(repr_of(value))});
  release(items);
  return out;
}

// Unlike the listings, this applies no is_user_name filter, so startup names and `_` are found
// too, and the value text is not shortened. An unknown name gives nullopt.
std::optional<VariableInfo> ReplExecutor::describe_variable(const std::string& name) {
  using namespace engine_detail;
  PythonLock lock;
  PyObject* globals = globals_of(*engine_);
  if (!globals) return std::nullopt;
  std::optional<VariableInfo> info;
  PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  PyObject* value = key ? PyObject_GetItem(globals, key) : nullptr;
  if (value) {
    info = VariableInfo{name, type_name_of(value), repr_of(value)};
    Py_DECREF(value);
  }
  // Clears the KeyError of a missing name, or a failure to make the key, so no error stays pending
  // for the next Python call.
  PyErr_Clear();
  Py_XDECREF(key);
  Py_DECREF(globals);
  return info;
}

std::vector<std::pair<std::string, std::vector<std::string>>> ReplExecutor::member_names() {
  using namespace engine_detail;
  PythonLock lock;
  auto items = user_globals(*engine_);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [name, value] : items) {
    if (PyLong_Check(value) || PyFloat_Check(value)) continue;  // bool is an int
    // dir() can run an object's own `__dir__`. If that raises, the global is left out of the
    // result entirely, while one with only underscore names is listed with an empty vector.
    PyObject* names = PyObject_Dir(value);
    if (!names) {
      PyErr_Clear();
      continue;
    }
    std::vector<std::string> members;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
      std::string member = utf8_of(PyList_GET_ITEM(names, i));
      if (!member.empty() && member[0] != '_') members.push_back(std::move(member));
    }
    Py_DECREF(names);
    out.emplace_back(name, std::move(members));
  }
  release(items);
  return out;
}

}  // namespace brisel::repl
