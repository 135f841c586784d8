/*
 * Puts the whole road from source text to Python result behind one Python class. A source is
 * parsed with tree-sitter, transformed to IR and analysed; run_ir then compiles that IR, runs it
 * on the pipeline's VM and converts the value back. The VM and its host are made on first need and
 * stay until reset, so globals last from one run to the next, while settings and the parser belong
 * to the pipeline itself and outlast a reset. Methods that convert values first publish this VM's
 * tables, since function, struct and symbol values are indexes into them.
 */
#include "brisel_kiln/src/pipeline/pipeline.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/transform.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"
#include "brisel_tools/src/errors.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/ir_view.h"
#include "brisel_kiln/src/ir/to_python.h"
#include "brisel_kiln/src/pipeline/cfg_switch.h"
#include "brisel_kiln/src/pipeline/compile.h"
#include "brisel_kiln/src/pipeline/executor.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/deferred_globals.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/jit/jit_switches.h"
#include "brisel_kiln/src/vm/py_interop/globals_proxy.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"

namespace brisel::kiln::pipeline {
namespace pipeline_binding_detail {

using brisel::ir::IR;

// Third state beside 0 (off) and 1 (on) for the two overrides. analyze casts the number straight
// to semantic::Override, so the three values must keep matching that enum.
constexpr std::uint8_t kUnset = 2;

// The native state of one Python Pipeline object. The JIT settings are kept here as well as in the
// VM, so that an executor made later, or made again after reset, starts with them.
struct PyPipeline {
  // Null until ensure_executor makes it and again after reset, so readers that do not create it
  // must test it first.
  std::unique_ptr<PipelineExecutor> vm_executor;
  // When empty, errors name the file "<input>" and META.file is not touched.
  std::optional<std::string> source_path;
  // Shared with the functions compiled from it (CodeObject::definition).
  std::shared_ptr<const IR> prepared_ir;
  // Owned: the destructor deletes it, and the move constructor has to empty the source's pointer.
  TSParser* parser = nullptr;
  std::uint32_t jit_threshold = 100;
  bool jit_enabled = false;
  bool tco_enabled = true;
  bool optimize_enabled = true;
  std::uint8_t tco_override = kUnset;
  std::uint8_t optimize_override = kUnset;
  // Where each call of the last error context taken was made (the source
  // byte of the call in its caller): a traceback shows it as the caller's
  // line (_last_error_call_positions).
  std::vector<std::uint32_t> last_call_positions;

  explicit PyPipeline(TSParser* p) : parser(p) {}
  // pipeline_new builds a temporary and moves it into the Python object. Nulling the temporary's
  // parser keeps its destructor from deleting the one now in use.
  PyPipeline(PyPipeline&& o) noexcept
      : vm_executor(std::move(o.vm_executor)),
        source_path(std::move(o.source_path)),
        prepared_ir(std::move(o.prepared_ir)),
        parser(std::exchange(o.parser, nullptr)),
        jit_threshold(o.jit_threshold),
        jit_enabled(o.jit_enabled),
        tco_enabled(o.tco_enabled),
        optimize_enabled(o.optimize_enabled),
        tco_override(o.tco_override),
        optimize_override(o.optimize_override),
        last_call_positions(std::move(o.last_call_positions)) {}
  ~PyPipeline() {
    // The VM goes first, while the pipeline's other members still exist. As the first declared
    // member it would otherwise be destroyed last.
    vm_executor.reset();
    if (parser) ts_parser_delete(parser);
  }

  // Null in two cases: there is no executor, or there is one whose host has not been made yet.
  PipelineHost* host() const { return vm_executor ? vm_executor->host.get() : nullptr; }

  // Everything the executor keeps that can lead back to the pipeline: the
  // host's references and globals, the function table's Python objects and
  // closures, and the VM's own globals. An object-table slot holds one
  // reference however many of these name it, so each slot is visited once
  // for the whole pipeline.
  int traverse(visitproc visit, void* arg) const {
    if (!vm_executor) return 0;
    const vm::VM& vm = vm_executor->vm;
    vm::HandleTraversal slots(vm.vm_globals.size());
    if (PipelineHost* h = host()) {
      Py_VISIT(h->context);
      Py_VISIT(h->policy);
      Py_VISIT(h->import_loader);
      if (h->globals) {
        // A non-zero answer from the visitor must end the walk and be returned at once; Py_VISIT
        // does the same with a hidden return.
        if (int r = h->globals->traverse(slots, visit, arg)) return r;
      }
    }
    std::unordered_set<const vm::NativeClosureScope*> scopes;  // entries may share one
    if (vm.function_table) {
      const vm::FunctionTable& table = *vm.function_table;
      for (const vm::FunctionEntry& e : table.entries) {
        Py_VISIT(e.code_object);
        Py_VISIT(e.context);
        if (!e.closure || !scopes.insert(e.closure.get()).second) continue;
        // A scope its function object shows the collector is not shown
        // twice (each reference is visited once, by one holder).
        if (table.object_shows_scope(e) && PyObject_GC_IsTracked(e.object)) continue;
        for (const auto& [name, v] : e.closure->captured()) {
          if (int r = slots.visit(v, visit, arg)) return r;
        }
        // The parent holds a Python dict only for this kind of scope, so the kind is tested before
        // py_dict() is read.
        if (e.closure->parent().kind() == vm::ParentScope::Kind::PyGlobals) Py_VISIT(e.closure->parent().py_dict());
      }
    }
    for (const auto& [name, v] : vm.vm_globals) {
      if (int r = slots.visit(v, visit, arg)) return r;
    }
    return 0;
  }
  // Breaks reference cycles for the collector by emptying what the executor holds. The executor,
  // its host and the function entries stay in place, so later calls still find valid structures,
  // only without their contexts, captured values and globals.
  void clear() {
    if (!vm_executor) return;
    vm::VM& vm = vm_executor->vm;
    vm::StructRegistry* registry = vm.struct_registry.get();
    if (PipelineHost* h = host()) {
      h->set_context(nullptr);
      // The field is null before the reference is dropped, because the release can run Python code
      // that reaches this host again.
      bind::release_object(std::exchange(h->policy, nullptr));
      bind::release_object(std::exchange(h->import_loader, nullptr));
      if (h->globals) vm::drain_globals(*h->globals, registry);
    }
    if (vm.function_table) {
      for (vm::FunctionEntry& e : vm.function_table->entries) {
        bind::release_object(std::exchange(e.context, nullptr));
        if (e.closure) e.closure->clear();
      }
    }
    vm::drop_deferred_globals(vm);
    // The values are moved to a local map first. Releasing them can run finalizers, which then see
    // an empty map with a new stamp and epoch, not one that is being torn down.
    vm::VmGlobals old;
    old.swap(vm.vm_globals);
    vm.globals_stamp = vm::next_globals_stamp();
    vm.renew_builtins_epoch();
    // Struct handles count in the VM's registry, not in Python, so the release needs that
    // registry.
    for (const auto& [name, v] : old) vm::release_global_value(v, registry);
  }
};

// Declared ahead because pipeline_new needs it, while its definition needs the item table that
// names pipeline_new. A namespace-scope const can be declared without a value only as extern.
extern const bind::ClassSpec pipeline_spec;
bind::TypeCell pipeline_cell;

PyObject* text_to_py(std::string_view text) { return bind::lossy_str(text); }
PyObject* raise_with(PyObject* type, std::string_view message) { return bind::raise_lossy(type, message); }

PyObject* raise_runtime(std::string_view message) { return raise_with(PyExc_RuntimeError, message); }

// ---- executor and host on first need ----------------------------------------

PipelineExecutor& ensure_executor(PyPipeline& p) {
  // The JIT settings are read at this moment; a later change has to be passed to the live VM by
  // the setters.
  if (!p.vm_executor) p.vm_executor = make_executor(p.jit_enabled, p.jit_threshold);
  return *p.vm_executor;
}

// Ensures the executor, makes its struct registry current and makes the
// host; null with RuntimeError set on failure.
PipelineExecutor* make_host(PyPipeline& p) {
  PipelineExecutor& ex = ensure_executor(p);
  // Set even when the host already exists, since another pipeline on this thread may have left its
  // own registry current. The executor's destructor clears the pointer if it still names this one.
  vm::current_tables().structs = ex.vm.struct_registry.get();
  if (auto made = init_host(ex); !made) {
    // init_host returns its failure as text, so the Python exception is raised here and callers
    // only pass the null on.
    raise_runtime(made.error());
    return nullptr;
  }
  return &ex;
}

// ---- front end and analysis -------------------------------------------------

enum class FailKind : std::uint8_t { NoTree, Syntax, Analysis };

// The kind selects the exception type in `check` and the wording in raise_stage. For NoTree the
// message is empty and the caller supplies the text.
struct StageError {
  FailKind kind;
  std::string message;
};

using StageResult = brisel::Result<IR, StageError>;

// Turns source text into IR without analysis. The tree comes from the fast tables, or from the
// reference tables when the first tree contains an error; whichever it is, transform_node gets its
// root while the tree is still alive.
StageResult front_end(PyPipeline& p, std::string_view source) {
  // tree-sitter takes a 32-bit length. Without this test a source of 4294967296 bytes would be cut
  // to length 0 and parse as an empty program.
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) {
    return brisel::unexpected(StageError{FailKind::NoTree, ""});
  }
  // Gives both trees an owner, so that each return below frees them.
  struct TreeDelete {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
  };
  using TreeGuard = std::unique_ptr<TSTree, TreeDelete>;
  const auto length = static_cast<std::uint32_t>(source.size());
  // The first source parsed decides whether the fast tables have their
  // rows (brisel_grammar_fast_for); every later one gets the same record.
  const TSLanguage* fast = brisel_grammar_fast_for(length);
  // The parser keeps its language between calls, so it is set again only when the record differs
  // from the one installed.
  if (ts_parser_language(p.parser) != fast) ts_parser_set_language(p.parser, fast);
  // The null argument is the old tree: each call parses from the beginning, not incrementally.
  TSTree* tree = ts_parser_parse_string(p.parser, nullptr, source.data(), length);
  if (!tree) return brisel::unexpected(StageError{FailKind::NoTree, ""});
  TreeGuard guard(tree);
  TSNode root = ts_tree_root_node(tree);
  // Declared outside the block because `root` may point into this second tree, which must live
  // until transform_node has finished.
  TreeGuard reference;
  if (ts_node_has_error(root)) {
    // The fast tables recover from errors otherwise than the reference
    // tables: a source with an error goes on with the reference tables'
    // tree, which gives the report.
    ts_parser_set_language(p.parser, tree_sitter_brisel());
    TSTree* again = ts_parser_parse_string(p.parser, nullptr, source.data(), length);
    // Put back before the null test, so the parser holds the fast tables again on both roads.
    ts_parser_set_language(p.parser, fast);
    if (!again) return brisel::unexpected(StageError{FailKind::NoTree, ""});
    reference.reset(again);
    root = ts_tree_root_node(again);
    // If the reference tree yields no message, there is no error to report and the transform goes
    // on with that tree's root.
    if (auto message = brisel::tools::syntax_error_message(root, source)) {
      return brisel::unexpected(StageError{FailKind::Syntax, std::move(*message)});
    }
  }
  auto ir = brisel::parser::transform_node(root, source);
  if (!ir) return brisel::unexpected(StageError{FailKind::Syntax, std::move(ir.error())});
  return std::move(*ir);
}

// Runs the semantic stage with the pipeline's settings as they are now. It consumes the IR it is
// given and touches neither parser nor VM, so a changed setting has no effect on IR that was
// prepared earlier.
StageResult analyze(const PyPipeline& p, IR&& ir) {
  auto analyzer = p.optimize_enabled ? brisel::semantic::semantic_analyzer_optimizing()
                                     : brisel::semantic::semantic_analyzer_new();
  analyzer.tco = p.tco_enabled;
  // Process-wide, unlike its neighbours: the switch comes from the environment and is the same for
  // each pipeline.
  analyzer.cfg = cfg_internal_enabled();
  // The override travels beside the plain setting, not in place of it: 0 forces off, 1 forces on
  // and 2 says nothing was forced.
  analyzer.optimize_override = static_cast<brisel::semantic::Override>(p.optimize_override);
  analyzer.tco_override = static_cast<brisel::semantic::Override>(p.tco_override);
  auto out = brisel::semantic::analyze_ir(analyzer, std::move(ir));
  if (!out) return brisel::unexpected(StageError{FailKind::Analysis, std::move(out.error())});
  return std::move(*out);
}

StageResult front_end_and_analysis(PyPipeline& p, std::string_view source) {
  auto ir = front_end(p, source);
  // A front-end failure is returned with its own kind, so the caller can still tell a syntax error
  // from an analysis error.
  if (!ir) return ir;
  return analyze(p, std::move(*ir));
}

// The exception of a failed stage on every road but `check`.
PyObject* raise_stage(const StageError& e) {
  // The view into `e.message` is good for this call only, as the caller owns the error.
  return raise_runtime(e.kind == FailKind::NoTree ? std::string_view("Failed to parse source") : e.message);
}

// ---- the run ----------------------------------------------------------------

std::string file_name(const PyPipeline& p) { return p.source_path ? *p.source_path : "<input>"; }

// Compiles and runs `ir` on the pipeline's VM and converts the result.
// `source` is recorded for error reports when given. The functions compiled
// from the tree hold it until their definitions' bytes are written.
PyObject* run_ir(PyPipeline& p, std::shared_ptr<const IR> ir, const std::string* source, bool normalize) {
  PipelineExecutor& ex = ensure_executor(p);
  // Made current before META is converted and the code compiled, both of which come before the run
  // itself.
  vm::current_tables().structs = ex.vm.struct_registry.get();
  if (source) set_source(ex, *source, file_name(p));
  if (p.source_path) {
    // Also makes the host when there is none. This happens before each run, so a path changed
    // between two runs reaches META when the globals hold one.
    if (auto r = set_meta_file(ex, *p.source_path); !r) return raise_runtime(r.error());
  }
  // The tree is passed twice: by reference to be compiled, and as the share the compiled functions
  // keep. It can therefore outlive this call and a reset of the pipeline.
  auto code = compile_pipeline_ir(*ir, ir);
  // The text already carries the exception's type, so a ValueError with message "x" arrives as
  // RuntimeError "Compilation error: ValueError: x".
  if (!code) return raise_runtime("Compilation error: " + code.error());
  auto result = run_on_vm(ex, std::move(*code));
  if (!result) {
    // Ctrl-C reaches the caller as itself, not as a failed run.
    const auto& last = ex.vm.last_error;
    // Type and message must both match. A KeyboardInterrupt the program raised with other words is
    // reported as a failed run like any other error.
    if (last && last->error_type == "KeyboardInterrupt" && last->message == "execution interrupted") {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    }
    return raise_runtime(result.error());
  }
  // normalize_result may swap the value for another and release the old one, so from here on only
  // `v` is owned and `*result` must not be released.
  Value v = normalize ? normalize_result(*result) : *result;
  PyObject* out = nullptr;
  {
    // The value's indexes mean something only in this VM's tables. The block ends their
    // publication before the value is given back.
    vm::PublishTables publish(ex.tables());
    out = vm::value_to_py(v);
  }
  // Runs also when the conversion failed; `out` is then null and the Python error is already set.
  release_result(ex, v);
  return out;
}

// ---- argument helpers -------------------------------------------------------

std::optional<std::string> source_arg(PyObject* obj) {
  // The text is copied into an owned string, which the parser reads and run_ir records for error
  // snippets.
  auto s = bind::to_str(obj, "source");
  if (!s) return std::nullopt;
  return std::string(*s);
}

// bool or None: 0, 1, or unset.
std::optional<std::uint8_t> tri_state_arg(PyObject* obj, const char* name) {
  // None has to be caught before to_bool sees it. The result is a filled optional holding 2, while
  // an empty optional means that a Python error is set.
  if (obj == Py_None) return kUnset;
  auto b = bind::to_bool(obj, name);
  if (!b) return std::nullopt;
  return static_cast<std::uint8_t>(*b ? 1 : 0);
}

PyObject* node_list(IR ir) {
  // A Program gives its items, so three statements become a list of three; any other node becomes
  // a list of one. The items are moved out, which is why the tree is taken by value and callers
  // that keep theirs pass a clone.
  if (auto* program = ir.as<brisel::ir::Program>()) return kiln::ir::ir_node_list(std::move(program->items));
  brisel::ir::Nodes one;
  one.push_back(std::move(ir));
  return kiln::ir::ir_node_list(std::move(one));
}

// ---- settings ---------------------------------------------------------------

const bind::Signature new_sig("Pipeline.__new__", "()");

PyObject* pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  TSParser* parser = ts_parser_new();
  // The fast tables parse; a source with a syntax error is parsed again
  // with the reference tables for its report (front_end). Their record is
  // installed by the first parse, which knows the source's size; the
  // generated one (the same language version) is checked and installed
  // meanwhile.
  const TSLanguage* language = brisel_grammar_fast_generated();
  // The call refuses a language whose version lies outside the range the library supports. No
  // PyPipeline owns the parser yet, so this road must delete it by hand.
  if (!ts_parser_set_language(parser, language)) {
    ts_parser_delete(parser);
    const std::string why = "Incompatible language version " + std::to_string(ts_language_abi_version(language)) +
                            ". Expected minimum " + std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) +
                            ", maximum " + std::to_string(TREE_SITTER_LANGUAGE_VERSION);
    return raise_with(PyExc_ValueError, "Failed to set language: " + why);
  }
  // From here the temporary owns the parser, so its destructor frees it if it was not moved on.
  return bind::new_instance(type, pipeline_spec, PyPipeline(parser));
}

// Opens a method: it declares `a` in the method's own scope and can return from it, so it must
// stand as a full statement at the start, where self, args, nargs and kwnames are in reach.
// Arguments are bound before the thread is tested, so a wrong call is reported as such first.
#define BRISEL_PIPELINE_BIND(sig)                                                 \
  bind::BoundArgs a;                                                              \
  if (!bind::bind_fast(sig, args, nargs, kwnames, a)) return nullptr;             \
  if (!bind::check_thread(self)) return nullptr

// A setter of one argument: binds and converts it (`convert` gives an
// optional-like result, empty with the Python error set) and hands it with
// the pipeline to `apply`.
template <class Convert, class Apply>
PyObject* set_one(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, Convert convert, Apply apply) {
  // The argument is converted before the pipeline is borrowed. A failed conversion so changes
  // nothing, and the mutable borrow covers only `apply`.
  BRISEL_PIPELINE_BIND(sig);
  auto v = convert(a[0]);
  // Tests whether the optional is empty, not its value: a converted False, 0 or None passes.
  if (!v) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  apply(*p, *v);
  Py_RETURN_NONE;
}

// The setter of one field of the pipeline from a converted argument.
#define BRISEL_PIPELINE_SETTER(fn, sig, convert, apply)                                   \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return set_one(sig, self, args, nargs, kwnames, convert, apply);                       \
  }

// The lambda keeps the bare pointer, so `name` must outlive it; the callers pass string literals.
auto bool_arg(const char* name) {
  return [name](PyObject* o) { return bind::to_bool(o, name); };
}
// None arrives in `apply` as kUnset, which takes an earlier override back.
auto forced_arg = [](PyObject* o) { return tri_state_arg(o, "forced"); };

const bind::Signature set_optimize_enabled_sig("Pipeline.set_optimize_enabled", "(enabled)");
// Read by analyze, so it acts on the next source analysed; IR already stored by prepare stays as
// it is.
BRISEL_PIPELINE_SETTER(set_optimize_enabled, set_optimize_enabled_sig, bool_arg("enabled"),
                       [](PyPipeline& p, bool b) { p.optimize_enabled = b; })

const bind::Signature set_tco_enabled_sig("Pipeline.set_tco_enabled", "(enabled)");
BRISEL_PIPELINE_SETTER(set_tco_enabled, set_tco_enabled_sig, bool_arg("enabled"),
                       [](PyPipeline& p, bool b) { p.tco_enabled = b; })

const bind::Signature set_optimize_override_sig("Pipeline.set_optimize_override", "(forced)");
// Stored apart from optimize_enabled, so that passing None later brings back the plain setting
// unchanged.
BRISEL_PIPELINE_SETTER(set_optimize_override, set_optimize_override_sig, forced_arg,
                       [](PyPipeline& p, std::uint8_t f) { p.optimize_override = f; })

const bind::Signature set_tco_override_sig("Pipeline.set_tco_override", "(forced)");
BRISEL_PIPELINE_SETTER(set_tco_override, set_tco_override_sig, forced_arg,
                       [](PyPipeline& p, std::uint8_t f) { p.tco_override = f; })

const bind::Signature set_jit_enabled_sig("Pipeline.set_jit_enabled", "(enabled)");
// The flag is stored for an executor made later, and one that already exists is switched at once
// with the stored threshold.
BRISEL_PIPELINE_SETTER(set_jit_enabled, set_jit_enabled_sig, bool_arg("enabled"), [](PyPipeline& p, bool b) {
  p.jit_enabled = b;
  if (p.vm_executor) set_jit(*p.vm_executor, b, p.jit_threshold);
})

const bind::Signature set_jit_threshold_sig("Pipeline.set_jit_threshold", "(threshold)");
BRISEL_PIPELINE_SETTER(set_jit_threshold, set_jit_threshold_sig,
                       [](PyObject* o) { return bind::to_u32(o, "threshold"); },
                       [](PyPipeline& p, std::uint32_t t) {
                         p.jit_threshold = t;
                         // Passed on only while the JIT is enabled, because set_jit with true
                         // would switch it on. A threshold given while it is off waits in the
                         // field until set_jit_enabled uses it.
                         if (p.jit_enabled && p.vm_executor) set_jit(*p.vm_executor, true, t);
                       })

std::uint8_t nd_mode_number(std::string_view mode) {
  // "parallel" and "thread" are two names for mode 1. Text that matches none of the names gives 0,
  // the same as "sequential", and raises nothing.
  if (mode == "parallel" || mode == "thread") return 1;
  if (mode == "process") return 2;
  return 0;
}

const bind::Signature set_nd_mode_sig("Pipeline.set_nd_mode", "(mode)");
BRISEL_PIPELINE_SETTER(set_nd_mode, set_nd_mode_sig, [](PyObject* o) { return bind::to_str(o, "mode"); },
                       [](PyPipeline& p, std::string_view mode) {
                         // The mode is a field of the host, not of the pipeline, so it lasts only
                         // as long as that host.
                         if (PipelineHost* h = p.host()) h->nd_mode = nd_mode_number(mode);
                       })

const bind::Signature set_nd_memoize_sig("Pipeline.set_nd_memoize", "(memoize)");
BRISEL_PIPELINE_SETTER(set_nd_memoize, set_nd_memoize_sig, bool_arg("memoize"), [](PyPipeline& p, bool b) {
  if (PipelineHost* h = p.host()) h->nd_memoize = b;
})

const bind::Signature set_context_sig("Pipeline.set_context", "(context)");
PyObject* set_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BRISEL_PIPELINE_BIND(set_context_sig);
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  // The context belongs to the host, so one is made here if needed. reset drops the host and the
  // context with it, after which the context has to be set again.
  PipelineExecutor* ex = make_host(*p);
  if (!ex) return nullptr;
  ex->host->set_context(a[0]);
  Py_RETURN_NONE;
}

const bind::Signature set_source_path_sig("Pipeline.set_source_path", "(path)");
// Kept across reset. It takes effect at the next run, as the file name in error reports and as
// META.file.
BRISEL_PIPELINE_SETTER(set_source_path, set_source_path_sig, [](PyObject* o) { return bind::to_str(o, "path"); },
                       [](PyPipeline& p, std::string_view path) { p.source_path = std::string(path); })

#undef BRISEL_PIPELINE_SETTER

PyObject* reset(PyObject* self, PyObject*) {
  if (!bind::check_thread(self)) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  // Takes the VM, host and globals with it; the next method that needs them builds new ones from
  // the stored settings. The parser, source path and switches stay.
  p->vm_executor.reset();
  // Only this share is dropped; functions compiled from the tree that are still alive hold their
  // own.
  p->prepared_ir.reset();
  Py_RETURN_NONE;
}

// ---- run roads --------------------------------------------------------------

const bind::Signature execute_sig("Pipeline.execute", "(source)");
PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BRISEL_PIPELINE_BIND(execute_sig);
  auto source = source_arg(a[0]);
  if (!source) return nullptr;
  // The mutable borrow lasts through the whole run, so Python code called by the program meets the
  // pipeline already borrowed.
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  auto ir = front_end_and_analysis(*p, *source);
  if (!ir) return raise_stage(ir.error());
  // The source goes along so a failure can show its snippet, and the result is normalised, unlike
  // in execute_quiet.
  return run_ir(*p, std::make_shared<const IR>(std::move(*ir)), &*source, true);
}

const bind::Signature execute_quiet_sig("Pipeline.execute_quiet", "(source)");
PyObject* execute_quiet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BRISEL_PIPELINE_BIND(execute_quiet_sig);
  auto source = source_arg(a[0]);
  if (!source) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  auto ir = front_end_and_analysis(*p, *source);
  if (!ir) return raise_stage(ir.error());
  // A Program is unwrapped before it runs: no items give None without touching the VM, one item
  // runs by itself, and several run as the arguments of a single OpBlock. Results on these roads
  // are not normalised.
  if (auto* program = ir->as<brisel::ir::Program>()) {
    if (program->items.empty()) Py_RETURN_NONE;
    if (program->items.size() == 1)
      return run_ir(*p, std::make_shared<const IR>(std::move(program->items.front())), &*source, false);
    brisel::ir::Op block;
    // The block stands in for the Program node and takes over its items in their order.
    block.opcode = brisel::ir::IROpCode::OpBlock;
    block.args = std::move(program->items);
    return run_ir(*p, std::make_shared<const IR>(IR(std::move(block))), &*source, false);
  }
  return run_ir(*p, std::make_shared<const IR>(std::move(*ir)), &*source, false);
}

const bind::Signature parse_to_ir_sig("Pipeline.parse_to_ir", "(source, semantic=True)");
PyObject* parse_to_ir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BRISEL_PIPELINE_BIND(parse_to_ir_sig);
  auto source = source_arg(a[0]);
  if (!source) return nullptr;
  bool semantic = true;
  // An argument the caller left out is null here, and `semantic` then keeps its default of true.
  if (a[1]) {
    auto b = bind::to_bool(a[1], "semantic");
    if (!b) return nullptr;
    semantic = *b;
  }
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  // With semantic=False the list shows the tree as the transform made it, before any analysis or
  // optimisation. Neither road makes a VM.
  auto ir = semantic ? front_end_and_analysis(*p, *source) : front_end(*p, *source);
  if (!ir) return raise_stage(ir.error());
  return node_list(std::move(*ir));
}

const bind::Signature prepare_sig("Pipeline.prepare", "(source)");
PyObject* prepare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BRISEL_PIPELINE_BIND(prepare_sig);
  auto source = source_arg(a[0]);
  if (!source) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  // Dropped before the new source is analysed, so after a failure execute_prepared reports missing
  // IR and does not run the previous program.
  p->prepared_ir.reset();
  auto ir = front_end_and_analysis(*p, *source);
  if (!ir) return raise_stage(ir.error());
  p->prepared_ir = std::make_shared<const IR>(std::move(*ir));
  Py_RETURN_NONE;
}

PyObject* execute_prepared(PyObject* self, PyObject*) {
  if (!bind::check_thread(self)) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  if (!p->prepared_ir) return raise_runtime("No prepared IR. Call prepare() first.");
  // A share is passed, not the tree itself, so the same prepared IR can be run many times. No
  // source text is known here, hence the null.
  return run_ir(*p, p->prepared_ir, nullptr, true);
}

const bind::Signature check_sig("Pipeline.check", "(source)");
PyObject* check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BRISEL_PIPELINE_BIND(check_sig);
  auto source = source_arg(a[0]);
  if (!source) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  // The IR is thrown away once it is known to be good. No executor is made, so the globals of
  // earlier runs are not affected.
  auto ir = front_end_and_analysis(*p, *source);
  if (!ir) {
    // The kinds are kept apart only here: a syntax error becomes a SyntaxError, where the other
    // methods raise RuntimeError for it.
    switch (ir.error().kind) {
      case FailKind::NoTree:
        return raise_runtime("Failed to parse");
      case FailKind::Syntax:
        return raise_with(PyExc_SyntaxError, ir.error().message);
      case FailKind::Analysis:
        return raise_runtime(ir.error().message);
    }
  }
  Py_RETURN_NONE;
}

PyObject* get_prepared_ir_nodes(PyObject* self, PyObject*) {
  if (!bind::check_thread(self)) return nullptr;
  auto p = bind::borrow<PyPipeline>(self);
  if (!p) return nullptr;
  if (!p->prepared_ir) return raise_runtime("No prepared IR");
  // node_list moves nodes out of what it gets, so it must get a clone; the stored tree is const,
  // shared with compiled functions and still has to run.
  return node_list(p->prepared_ir->clone());
}

PyObject* prepared_ir_to_op(PyObject* self, PyObject*) {
  if (!bind::check_thread(self)) return nullptr;
  auto p = bind::borrow<PyPipeline>(self);
  if (!p) return nullptr;
  if (!p->prepared_ir) return raise_runtime("No prepared IR");
  // Converts the tree as one object, so a Program stays a single node here, where
  // get_prepared_ir_nodes gives the list of its items.
  return kiln::ir::ir_to_python(p->prepared_ir->clone());
}

// ---- globals and error context ----------------------------------------------

bool dict_arg(PyObject* obj) {
  // Subclasses of dict pass too; other mappings are refused with a type error.
  if (PyDict_Check(obj)) return true;
  bind::raise_type_mismatch(obj, "PyDict", "dict");
  return false;
}

PyObject* raise_globals_borrow(bind::BorrowError e) { return bind::raise_borrow_error(e); }

const bind::Signature inject_globals_sig("Pipeline.inject_globals", "(dict)");
PyObject* inject_globals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BRISEL_PIPELINE_BIND(inject_globals_sig);
  if (!dict_arg(a[0])) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  PipelineExecutor* ex = make_host(*p);
  if (!ex) return nullptr;
  // Collects the values that the new entries push out. They are released after the insertion has
  // ended, since a release can run Python code that may look at the globals.
  std::vector<Value> replaced;
  // Converted against this pipeline's tables: a function value made by
  // another pipeline is not an index into this one's table.
  vm::PublishTables publish(ex->tables());
  auto done = ex->host->globals->insert_from_dict(a[0], nullptr, replaced);
  // Comes before both error tests, because entries replaced before a failure have to be released
  // as well.
  for (Value v : replaced) release_result(*ex, v);
  // Two layers of failure: an empty `done` is a borrow error still to be raised, while a false
  // value inside it means the Python error is already set.
  if (!done) return raise_globals_borrow(done.error());
  if (!*done) return nullptr;
  Py_RETURN_NONE;
}

const bind::Signature get_global_sig("Pipeline.get_global", "(name)");
PyObject* get_global(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BRISEL_PIPELINE_BIND(get_global_sig);
  auto name = bind::to_str(a[0], "name");
  if (!name) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  PipelineHost* h = p->host();
  // Reading a global makes no VM: without a host nothing can be defined, so the answer is None,
  // the same as for a name that is not found.
  if (!h) Py_RETURN_NONE;
  auto found = h->globals->get(*name);
  if (!found) return raise_globals_borrow(found.error());
  if (!*found) Py_RETURN_NONE;
  // This copy carries its own reference, so it is given back below whether or not the conversion
  // succeeds.
  const Value v = **found;
  PyObject* out = nullptr;
  {
    vm::PublishTables publish(p->vm_executor->tables());
    out = vm::value_to_py(v);
  }
  release_result(*p->vm_executor, v);
  return out;
}

const bind::Signature set_global_sig("Pipeline.set_global", "(name, value)");
PyObject* set_global(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BRISEL_PIPELINE_BIND(set_global_sig);
  auto name = bind::to_str(a[0], "name");
  if (!name) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  PipelineExecutor* ex = make_host(*p);
  if (!ex) return nullptr;
  // As inject_globals: converted against this pipeline's tables.
  vm::PublishTables publish(ex->tables());
  auto v = vm::value_from_py(a[1]);
  if (!v) return nullptr;
  // On success the map takes over the reference in `*v`; on failure it is still ours and is
  // released before the error is raised.
  auto old = ex->host->globals->insert(*name, *v);
  if (!old) {
    release_result(*ex, *v);
    return raise_globals_borrow(old.error());
  }
  // The value that had this name before, if there was one, now belongs to this call.
  if (*old) release_result(*ex, **old);
  Py_RETURN_NONE;
}

const bind::Signature export_globals_sig("Pipeline.export_globals", "(dict)");
PyObject* export_globals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BRISEL_PIPELINE_BIND(export_globals_sig);
  if (!dict_arg(a[0])) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  PipelineHost* h = p->host();
  if (!h) Py_RETURN_NONE;
  // The loop works on a copy of the entries, so Python code that runs while the dict is filled
  // cannot disturb the walk over the globals.
  auto entries = h->globals->snapshot();
  if (!entries) return raise_globals_borrow(entries.error());
  PipelineExecutor& ex = *p->vm_executor;
  vm::CurrentTables tables = vm::current_tables();
  // Symbol and enum values are numbered per VM, so their names must be looked up in this VM's
  // tables, not in those current on the thread.
  tables.symbols = &ex.vm.symbol_table;
  tables.enums = ex.vm.enum_registry.get();
  vm::PublishTables publish(tables);
  std::size_t i = 0;
  // Used only as a success flag: it is a borrowed None that is never returned, and null marks a
  // failure.
  PyObject* result = Py_None;
  for (; i < entries->size(); ++i) {
    auto& [name, v] = (*entries)[i];
    PyObject* obj = vm::value_to_py(v);
    // No key is made once the value has failed to convert, so the error fetched below is the first
    // one.
    PyObject* key = obj ? text_to_py(name) : nullptr;
    const bool stored = key && PyDict_SetItem(a[0], key, obj) == 0;
    Py_XDECREF(key);
    Py_XDECREF(obj);
    if (!stored) {
      // The original exception is turned into text and raised again with the entry's name. Entries
      // stored before it remain in the caller's dict.
      const std::string why = vm::take_python_error_text("RuntimeError: conversion failed");
      raise_runtime("Failed to export '" + name + "': " + why);
      result = nullptr;
      break;
    }
  }
  // Goes over the whole snapshot, including entries after a failed one that the loop never
  // reached.
  for (auto& [name, v] : *entries) release_result(ex, v);
  if (!result) return nullptr;
  Py_RETURN_NONE;
}

PyObject* globals(PyObject* self, PyObject*) {
  if (!bind::check_thread(self)) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  PipelineExecutor* ex = make_host(*p);
  if (!ex) return nullptr;
  // The proxy gets only the registry's id, so the registry has to be on record under that id.
  // init_host records it only when it makes the host.
  vm::remember_struct_registry(ex->vm.struct_registry_id, ex->vm.struct_registry);
  // The proxy shares the map with the host, so it can still read the globals after reset has
  // dropped the VM.
  return vm::new_globals_proxy(ex->host->globals, nullptr, ex->vm.struct_registry_id);
}

PyObject* get_last_error_context(PyObject* self, PyObject*) {
  if (!bind::check_thread(self)) return nullptr;
  auto p = bind::borrow_mut<PyPipeline>(self);
  if (!p) return nullptr;
  if (!p->vm_executor || !p->vm_executor->vm.last_error) Py_RETURN_NONE;
  // Taken, not copied: a second call gives None until another run fails.
  const vm::LastErrorContext ctx = std::move(*p->vm_executor->vm.last_error);
  p->vm_executor->vm.last_error.reset();
  // Refilled in step with the names below, so position i belongs to call i. A call that finds no
  // error returns earlier and keeps the old positions.
  p->last_call_positions.clear();
  const auto n = static_cast<Py_ssize_t>(ctx.call_stack.size());
  PyObject* stack = PyList_New(n);
  if (!stack) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = text_to_py(ctx.call_stack[static_cast<std::size_t>(i)].name);
    if (!name) {
      Py_DECREF(stack);
      return nullptr;
    }
    // The list takes over the reference to `name`, so only the list needs releasing if a later
    // step fails.
    PyList_SET_ITEM(stack, i, name);
    p->last_call_positions.push_back(ctx.call_stack[static_cast<std::size_t>(i)].start_byte);
  }
  PyObject* type = text_to_py(ctx.error_type);
  PyObject* message = text_to_py(ctx.message);
  PyObject* start = PyLong_FromUnsignedLong(ctx.start_byte);
  PyObject* dict = PyDict_New();
  // The chain stops at the first null or failed store, so a null never reaches
  // PyDict_SetItemString. The dict takes its own references, which is why the locals are dropped
  // on success and failure alike.
  const bool ok = type && message && start && dict && PyDict_SetItemString(dict, "error_type", type) == 0 &&
                  PyDict_SetItemString(dict, "message", message) == 0 &&
                  PyDict_SetItemString(dict, "start_byte", start) == 0 &&
                  PyDict_SetItemString(dict, "call_stack", stack) == 0;
  Py_XDECREF(type);
  Py_XDECREF(message);
  Py_XDECREF(start);
  Py_DECREF(stack);
  if (!ok) {
    Py_XDECREF(dict);
    return nullptr;
  }
  return dict;
}

// The call positions of the error context get_last_error_context took last,
// beside its call stack, entry for entry.
PyObject* last_error_call_positions(PyObject* self, PyObject*) {
  if (!bind::check_thread(self)) return nullptr;
  auto p = bind::borrow<PyPipeline>(self);
  if (!p) return nullptr;
  // Builds a new list and leaves the stored positions alone, so it can be called repeatedly after
  // one get_last_error_context.
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(p->last_call_positions.size()));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < p->last_call_positions.size(); ++i) {
    PyObject* at = PyLong_FromUnsignedLong(p->last_call_positions[i]);
    if (!at) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), at);
  }
  return out;
}

PyObject* debug_struct_slots(PyObject* self, PyObject*) {
  if (!bind::check_thread(self)) return nullptr;
  auto p = bind::borrow<PyPipeline>(self);
  if (!p) return nullptr;
  PyObject* out = PyList_New(0);
  // One return serves two cases: a null list with the Python error set, or an empty list because
  // there is no registry to look at.
  if (!out || !p->vm_executor || !p->vm_executor->vm.struct_registry) return out;
  const vm::StructRegistry& reg = *p->vm_executor->vm.struct_registry;
  for (std::size_t i = 0; i < reg.instances.size(); ++i) {
    const auto& slot = reg.instances[i];
    // Free slots are skipped but still counted, so with slots 0 and 2 in use the list shows
    // indexes 0 and 2.
    if (!slot) continue;
    // A type id beyond the registry's types still gets a readable entry: id 9 among 5 types is
    // shown as "<type 9>".
    const std::string type_name = slot->type_id < reg.types.size()
                                      ? reg.types[slot->type_id].name
                                      : "<type " + std::to_string(slot->type_id) + ">";
    PyObject* name = text_to_py(type_name);
    // The N format hands the reference to `name` over to the tuple, so it is not released here.
    PyObject* item = name ? Py_BuildValue("(kkN)", static_cast<unsigned long>(i),
                                          static_cast<unsigned long>(slot->refcount), name)
                          : nullptr;
    if (!bind::append_new(out, item)) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

PyObject* debug_struct_rc_sum(PyObject* self, PyObject*) {
  if (!bind::check_thread(self)) return nullptr;
  auto p = bind::borrow<PyPipeline>(self);
  if (!p) return nullptr;
  std::uint64_t sum = 0;
  // Without a VM or registry the sum stays 0. Two instances with refcounts 1 and 3 give 4, so an
  // extra reference shows even when the number of slots is unchanged.
  if (p->vm_executor && p->vm_executor->vm.struct_registry) {
    for (const auto& slot : p->vm_executor->vm.struct_registry->instances) {
      if (slot) sum += slot->refcount;
    }
  }
  return PyLong_FromUnsignedLongLong(sum);
}

#undef BRISEL_PIPELINE_BIND

// What Python sees of the class. Methods listed without a signature take no arguments. The
// traverse and clear slots bind PyPipeline's own functions, through which the cycle collector
// finds and breaks cycles that run through the globals.
const bind::ClassItem pipeline_items[] = {
    bind::method("set_source_path", set_source_path, set_source_path_sig,
                 "Set source file path for relative import resolution."),
    bind::method("reset", reset, "Reset the persistent context. Next execute() starts fresh."),
    bind::method("check", check, check_sig,
                 "Parse + transform + semantic analysis without execution.\n"
                 "Raises on syntax/semantic errors (same as standard Brisel.parse)."),
    bind::method("prepared_ir_to_op", prepared_ir_to_op,
                 "Return prepared IR as Python Op nodes (for AST mode execution)."),
    bind::method("get_prepared_ir_nodes", get_prepared_ir_nodes,
                 "Return prepared IR as PyIRNode list (no re-parse)."),
    bind::method("parse_to_ir", parse_to_ir, parse_to_ir_sig,
                 "Parse + transform (+ optional semantic) and return the IR tree."),
    bind::method("prepare", prepare, prepare_sig, "Parse + transform + semantic analysis, storing the optimized IR."),
    bind::method("execute_prepared", execute_prepared, "Compile + execute from previously prepared IR."),
    bind::method("execute", execute, execute_sig, "Execute source code and return the result as a PyObject."),
    bind::method("get_last_error_context", get_last_error_context,
                 "Get the last error context from the VM (start_byte, error_type, message).\n"
                 "Returns a dict or None."),
    bind::method("set_tco_enabled", set_tco_enabled, set_tco_enabled_sig, "Enable or disable tail-call optimization."),
    bind::method("set_optimize_enabled", set_optimize_enabled, set_optimize_enabled_sig,
                 "Enable or disable optimization passes (optimize=0 disables)."),
    bind::method("set_tco_override", set_tco_override, set_tco_override_sig,
                 "Force TCO on/off regardless of in-file pragmas (CLI/env override)."),
    bind::method("set_optimize_override", set_optimize_override, set_optimize_override_sig,
                 "Force optimization on/off regardless of in-file pragmas (CLI/env override)."),
    bind::method("set_jit_enabled", set_jit_enabled, set_jit_enabled_sig, "Enable or disable JIT compilation."),
    bind::method("set_jit_threshold", set_jit_threshold, set_jit_threshold_sig, "Set JIT hot detection threshold."),
    bind::method("set_nd_mode", set_nd_mode, set_nd_mode_sig,
                 "Set ND broadcast mode (\"sequential\" or \"thread\")."),
    bind::method("set_nd_memoize", set_nd_memoize, set_nd_memoize_sig, "Set ND memoization on/off."),
    bind::method("execute_quiet", execute_quiet, execute_quiet_sig, "Version without debug output."),
    bind::method("_last_error_call_positions", last_error_call_positions,
                 "Where each call of the error context last taken was made (source bytes, outermost first)."),
    bind::method("_debug_struct_slots", debug_struct_slots,
                 "Debug: (idx, refcount, type name) of every live struct instance slot\n"
                 "in this pipeline's registry. Leak-hunt tooling (the struct counterpart\n"
                 "of `_kiln._debug_live_slot_types`, per-pipeline because the registry is)."),
    bind::method("_debug_struct_rc_sum", debug_struct_rc_sum,
                 "Debug: summed refcount of every live struct instance slot in this\n"
                 "pipeline's registry (the struct counterpart of `OBJECT_TABLE`'s `refs`,\n"
                 "per-pipeline because the registry is). Catches a pure-rc pin on a\n"
                 "persistent live instance -- the ledger blind spot that the live-slot\n"
                 "COUNT `_debug_struct_slots` cannot see."),
    bind::method("get_global", get_global, get_global_sig,
                 "Get a global variable by name. Returns None if not found."),
    bind::method("globals", globals, "Get a GlobalsProxy dict-like object over the internal globals."),
    bind::method("set_context", set_context, set_context_sig,
                 "Set the Python context (enables pass_context and registry access)."),
    bind::method("inject_globals", inject_globals, inject_globals_sig,
                 "Inject all entries of a Python dict into the native globals."),
    bind::method("export_globals", export_globals, export_globals_sig,
                 "Export the native globals into a Python dict."),
    bind::method("set_global", set_global, set_global_sig, "Set a global variable."),
    bind::slot(Py_tp_new, pipeline_new),
    bind::traverse_slot<PyPipeline>(),
    bind::clear_slot<PyPipeline>(),
};

// Defined after the item table it points to. The `thread_bound` name goes with the check_thread
// call that each method makes before it borrows the pipeline.
const bind::ClassSpec pipeline_spec = {
    .name = "Pipeline",
    .constructor = &new_sig,
    .doc = "Compiles and runs source text on a VM that keeps its globals between runs.",
    .thread_bound = "_kiln::pipeline::PyPipeline",
    .layout = bind::layout_of<PyPipeline>(),
    .declared_items = pipeline_items,
};

}  // namespace pipeline_binding_detail

PyTypeObject* type_object_Pipeline() {
  return bind::get_type_object(pipeline_binding_detail::pipeline_cell, pipeline_binding_detail::pipeline_spec);
}

}  // namespace brisel::kiln::pipeline
