/*
 * Fills the `_kiln` module object when Python executes it, and holds the static definition from
 * which Python creates that object. module_exec checks its argument, runs installation calls that
 * do not receive the module, then adds the published items step by step and stops at the first
 * failure. Control comes in through kiln_module_def: Python reads the slot table of the returned
 * definition, and its exec entry leads through bind::guarded_exec to module_exec. The
 * installations stand before the first class is added, and the numbered steps must keep their
 * sequence.
 */
#include "brisel_kiln/src/lib/module.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/bind/guard.h"
#include "brisel_kiln/src/bind/module.h"
#include "brisel_kiln/src/cache/register_cache.h"
#include "brisel_kiln/src/config/register_config.h"
#include "brisel_kiln/src/context/context_base.h"
#include "brisel_kiln/src/core/meta/brisel_meta.h"
#include "brisel_kiln/src/core/registry/py_registry.h"
#include "brisel_kiln/src/core/scope/py_scope.h"
#include "brisel_kiln/src/freeze/py_freeze.h"
#include "brisel_kiln/src/debug/py_commands.h"
#include "brisel_kiln/src/debug/register_debug.h"
#include "brisel_kiln/src/ir/ir_json_fns.h"
#include "brisel_kiln/src/ir/py_nodes.h"
#include "brisel_kiln/src/lib/constants.h"
#include "brisel_kiln/src/loader/import_loader.h"
#include "brisel_kiln/src/loader/module_namespace.h"
#include "brisel_kiln/src/nd/declaration.h"
#include "brisel_kiln/src/nd/future.h"
#include "brisel_kiln/src/nd/parallel_recur.h"
#include "brisel_kiln/src/nd/scheduler.h"
#include "brisel_kiln/src/parser/transforms.h"
#include "brisel_kiln/src/pipeline/pipeline.h"
#include "brisel_kiln/src/policy/py_module_policy.h"
#include "brisel_kiln/src/pragma/py_pragma_type.h"
#include "brisel_kiln/src/pragma/register_pragma.h"
#include "brisel_kiln/src/repl/repl_functions.h"
#include "brisel_kiln/src/parser/tree_node.h"
#include "brisel_kiln/src/runtime/brisel_runtime.h"
#include "brisel_kiln/src/runtime/frozen_namespace.h"
#include "brisel_kiln/src/tools/py_format.h"
#include "brisel_kiln/src/tools/py_lint.h"
#include "brisel_kiln/src/tools/py_sourcemap.h"
#include "brisel_kiln/src/vm/enums/enum_objects.h"
#include "brisel_kiln/src/weird_log/py_weird_log.h"
#include "brisel_kiln/src/vm/structs/method_objects.h"
#include "brisel_kiln/src/vm/ops/nd_handles.h"
#include "brisel_kiln/src/vm/py_compiler.h"
#include "brisel_kiln/src/vm/py_vm.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector_object.h"
#include "brisel_kiln/src/vm/object_table_debug.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/structs/super_proxy.h"
#include "brisel_kiln/src/vm/traits/trait_registry_object.h"
#include "brisel_kiln/src/vm/structs/union_object.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/core/function/function_objects.h"
#include "brisel_kiln/src/vm/host/function_host.h"
#include "brisel_kiln/src/vm/host/vm_host.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/frame/py_closure_scope.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/structs/struct_cycles.h"
#include "brisel_kiln/src/vm/py_interop/plugin_objects.h"

namespace brisel::kiln {

// The order of the items is part of the module's interface (it is the order
// of `__all__`). Each step below lists its items; an item is added at its
// place when it is built, for example
//   if (bind::add_class(m, "VM", type_object_VM) < 0) return -1;
//   if (bind::add_function(m, &build_nd_def) < 0) return -1;
//   if (register_pragma(m) < 0) return -1;
// and a step that still only lists names has nothing built yet. Importing
// creates nothing but type objects: no VM, table, thread or file.
int module_exec(PyObject* m) {
  // PyModule_Check also accepts instances of module subclasses. Any other object is turned away
  // before the installation calls run, so a wrong argument changes nothing beyond the error that
  // goes with the -1.
  if (!PyModule_Check(m)) {
    bind::raise_type_mismatch(m, "PyModule", nullptr);
    return -1;
  }
  // From here to install_broadcast_classes no result is tested, and none of the calls receives m,
  // so what they set up does not belong to one module object. Python runs the exec step again for
  // each new module object, for example after the entry in sys.modules is deleted and the module
  // is imported again, so these calls have to tolerate being repeated.
  bind::drain_deferred();
  kiln::vm::install_struct_registry();
  kiln::vm::install_struct_objects();
  kiln::vm::install_enum_objects();
  kiln::vm::install_vmfunction_ops();
  // make_method_function is passed as a value and not called, so no method function is made at
  // this point.
  kiln::vm::install_method_function_maker(kiln::vm::make_method_function);
  kiln::vm::install_function_runner();
  kiln::vm::install_broadcast_classes();
  // This is the one installation whose result is checked, and it reports failure as false, not as
  // a negative number like the add calls below. Since it comes before the first add_class, a
  // failure here leaves the module with none of the listed items.
  if (!kiln::vm::install_struct_cycle_callback()) return -1;

  // 1. Classes VM, Scope, Op, Registry, Compiler, CodeObject.
  if (bind::add_class(m, "VM", kiln::vm::type_object_VM) < 0) return -1;
  // Each add call has the same contract: a negative result ends module_exec at once, without
  // undoing earlier additions. If this line fails, for example, VM is already on the module, while
  // Scope and everything after it are not.
  if (bind::add_class(m, "Scope", kiln::core::type_object_Scope) < 0) return -1;
  if (bind::add_class(m, "Op", kiln::ir::type_object_Op) < 0) return -1;
  if (bind::add_class(m, "Registry", kiln::core::registry::type_object_Registry) < 0) return -1;
  if (bind::add_class(m, "Compiler", kiln::vm::type_object_Compiler) < 0) return -1;
  if (bind::add_class(m, "CodeObject", kiln::vm::type_object_CodeObject) < 0) return -1;

  // 2. Classes TreeSitterParser, TreeNode, HotLoopDetector, Function, Lambda,
  //    VMFunction, ClosureScope, PatternLiteral, PatternVar, PatternWildcard,
  //    PatternOr, PatternTuple, PatternStruct, PatternEnum, BriselEnumVariant,
  //    BriselUnionType, BriselStruct, BriselStructType, SuperProxy,
  //    BriselMethod, BoundBriselMethod, TraitRegistry, Ref, TailCall,
  //    BriselMeta, FrozenNamespace.
  if (bind::add_class(m, "TreeSitterParser", kiln::parser::type_object_TreeSitterParser) < 0) return -1;
  if (bind::add_class(m, "TreeNode", kiln::parser::type_object_TreeNode) < 0) return -1;
  if (bind::add_class(m, "HotLoopDetector", kiln::vm::type_object_HotLoopDetector) < 0) return -1;
  // Function and Lambda come up again in step 5 through register_function_module. A change to
  // either name or type here has to be matched there, or the two steps publish different things
  // under one name.
  if (bind::add_class(m, "Function", kiln::core::function::type_object_Function) < 0) return -1;
  if (bind::add_class(m, "Lambda", kiln::core::function::type_object_Lambda) < 0) return -1;
  if (bind::add_class(m, "VMFunction", kiln::vm::type_object_VMFunction) < 0) return -1;
  if (bind::add_class(m, "ClosureScope", kiln::vm::type_object_ClosureScope) < 0) return -1;
  // One call covers the seven names from PatternLiteral to PatternEnum in the list above. It has
  // to stay between ClosureScope and BriselEnumVariant, and the order inside the group is decided
  // by register_pattern_nodes, not here.
  if (kiln::ir::register_pattern_nodes(m) < 0) return -1;
  if (bind::add_class(m, "BriselEnumVariant", kiln::vm::type_object_BriselEnumVariant) < 0) return -1;
  if (bind::add_class(m, "BriselUnionType", kiln::vm::type_object_BriselUnionType) < 0) return -1;
  if (bind::add_class(m, "BriselStruct", kiln::vm::type_object_BriselStruct) < 0) return -1;
  if (bind::add_class(m, "BriselStructType", kiln::vm::type_object_BriselStructType) < 0) return -1;
  if (bind::add_class(m, "SuperProxy", kiln::vm::type_object_SuperProxy) < 0) return -1;
  if (bind::add_class(m, "BriselMethod", kiln::vm::type_object_BriselMethod) < 0) return -1;
  if (bind::add_class(m, "BoundBriselMethod", kiln::vm::type_object_BoundBriselMethod) < 0) return -1;
  if (bind::add_class(m, "TraitRegistry", kiln::vm::type_object_TraitRegistry) < 0) return -1;
  // The sequence follows the published list and not the C++ namespaces. Types of kiln::ir turn up
  // as Op in step 1, as Ref and TailCall here, and as IRNode in step 7, so sorting these lines by
  // namespace would change `__all__`.
  if (bind::add_class(m, "Ref", kiln::ir::type_object_Ref) < 0) return -1;
  if (bind::add_class(m, "TailCall", kiln::ir::type_object_TailCall) < 0) return -1;
  if (bind::add_class(m, "BriselMeta", kiln::core::meta::type_object_BriselMeta) < 0) return -1;
  if (bind::add_class(m, "FrozenNamespace", kiln::runtime::type_object_FrozenNamespace) < 0) return -1;

  // 3. Functions build_nd, build_runtime.
  if (bind::add_function(m, &kiln::nd::build_nd_def) < 0) return -1;
  // Functions are passed as the address of a PyMethodDef. A CPython function object keeps a
  // pointer to its definition instead of a copy, so the definition must live as long as any
  // function made from it; a local variable would not do.
  if (bind::add_function(m, &kiln::runtime::build_runtime_def) < 0) return -1;

  // 4. ND classes: NDState, NDFuture, NDRecur, NDScheduler,
  //    NDDeclaration, NDVmDecl, NDVmRecur, NDParallelDecl,
  //    NDParallelRecur.
  if (bind::add_class(m, "NDState", kiln::nd::type_object_NDState) < 0) return -1;
  if (bind::add_class(m, "NDFuture", kiln::nd::type_object_NDFuture) < 0) return -1;
  if (bind::add_class(m, "NDRecur", kiln::nd::type_object_NDRecur) < 0) return -1;
  if (bind::add_class(m, "NDScheduler", kiln::nd::type_object_NDScheduler) < 0) return -1;
  // The next three types come from kiln::vm, although their neighbours on both sides come from
  // kiln::nd. Gathering the nd types together would move NDParallelDecl and NDParallelRecur ahead
  // of NDDeclaration.
  if (bind::add_class(m, "NDDeclaration", kiln::vm::type_object_NDDeclaration) < 0) return -1;
  if (bind::add_class(m, "NDVmDecl", kiln::vm::type_object_NDVmDecl) < 0) return -1;
  if (bind::add_class(m, "NDVmRecur", kiln::vm::type_object_NDVmRecur) < 0) return -1;
  if (bind::add_class(m, "NDParallelDecl", kiln::nd::type_object_NDParallelDecl) < 0) return -1;
  if (bind::add_class(m, "NDParallelRecur", kiln::nd::type_object_NDParallelRecur) < 0) return -1;

  // 5. Group register_function_module: Function and Lambda a second
  //    time, then set_global_registry, get_global_registry,
  //    _reconstruct_function, _reconstruct_lambda.
  if (kiln::core::function::register_function_module(m) < 0) return -1;

  // 6. Functions should_continue_multiline, preprocess_multiline,
  //    parse_repl_command, repl_exit_message, extract_name_from_error,
  //    _debug_slots_for_ptr, _debug_set_table_trace_ptr, _debug_live_counts,
  //    _debug_live_slot_types, pragma_directives.
  for (PyMethodDef* def : {&kiln::repl::should_continue_multiline_def, &kiln::repl::preprocess_multiline_def,
                           &kiln::repl::parse_repl_command_def, &kiln::repl::repl_exit_message_def,
                           &kiln::repl::extract_name_from_error_def}) {
    // The braced list is walked from left to right, so the order of the pointers in the loop
    // header is the order of publication. A new function goes at its exact place in that list, not
    // simply at the end.
    if (bind::add_function(m, def) < 0) return -1;
  }
  if (kiln::vm::register_object_table_debug(m) < 0) return -1;
  if (bind::add_function(m, &kiln::pragma::pragma_directives_def) < 0) return -1;

  // 7. Classes Pipeline, ImportLoader, ModuleNamespace,
  //    NativePluginFn, NativePluginObject, IRNode.
  if (bind::add_class(m, "Pipeline", kiln::pipeline::type_object_Pipeline) < 0) return -1;
  if (bind::add_class(m, "ImportLoader", kiln::loader::type_object_ImportLoader) < 0) return -1;
  if (bind::add_class(m, "ModuleNamespace", kiln::loader::type_object_ModuleNamespace) < 0) return -1;
  if (bind::add_class(m, "NativePluginFn", kiln::vm::type_object_NativePluginFn) < 0) return -1;
  if (bind::add_class(m, "NativePluginObject", kiln::vm::type_object_NativePluginObject) < 0) return -1;
  if (bind::add_class(m, "IRNode", kiln::ir::type_object_IRNode) < 0) return -1;

  // 8. Group register_pragma: PragmaType, Pragma, PragmaContext.
  if (kiln::pragma::register_pragma(m) < 0) return -1;

  // 9. Group register_ir_nodes: Params, Lvalue, Identifier, Member,
  //    CallMember, Call, SetAttrTarget.
  if (kiln::ir::register_ir_nodes(m) < 0) return -1;

  // 10. Group register_ir_json: ir_to_json, ir_to_json_pretty,
  //     ir_to_json_compact, ir_to_json_compact_pretty, ir_from_json.
  if (kiln::ir::register_ir_json(m) < 0) return -1;

  // 11. Group register_repl: process_input.
  if (kiln::repl::register_repl(m) < 0) return -1;

  // 12. Classes FormatConfig, Formatter; function format_code.
  if (bind::add_class(m, "FormatConfig", kiln::tools::type_object_FormatConfig) < 0) return -1;
  if (bind::add_class(m, "Formatter", kiln::tools::type_object_Formatter) < 0) return -1;
  // The function closes the step after its two classes, and step 13 is built the same way with
  // lint_code last. Classes go through add_class and functions through add_function, because a
  // PyMethodDef is not a type.
  if (bind::add_function(m, &kiln::tools::format_code_def) < 0) return -1;

  // 13. Classes Severity, Diagnostic, LintConfig; function lint_code.
  if (bind::add_class(m, "Severity", kiln::tools::type_object_Severity) < 0) return -1;
  if (bind::add_class(m, "Diagnostic", kiln::tools::type_object_Diagnostic) < 0) return -1;
  if (bind::add_class(m, "LintConfig", kiln::tools::type_object_LintConfig) < 0) return -1;
  if (bind::add_function(m, &kiln::tools::lint_code_def) < 0) return -1;

  // 14. Classes DebugCommand, ParsedDebugCommand, SourceMap.
  if (bind::add_class(m, "DebugCommand", kiln::debug::type_object_DebugCommand) < 0) return -1;
  if (bind::add_class(m, "ParsedDebugCommand", kiln::debug::type_object_ParsedDebugCommand) < 0) return -1;
  // SourceMap comes from kiln::tools, unlike the two kiln::debug classes before it, and is
  // published here only because the list puts it between ParsedDebugCommand and
  // parse_debug_command.
  if (bind::add_class(m, "SourceMap", kiln::tools::type_object_SourceMap) < 0) return -1;

  // 15. Functions parse_debug_command, format_debug_help,
  //     format_debug_header, format_debug_pause, format_debug_vars,
  //     format_debug_backtrace, format_debug_unknown_command.
  for (PyMethodDef* def : {&kiln::debug::parse_debug_command_def, &kiln::debug::format_debug_help_def,
                           &kiln::debug::format_debug_header_def, &kiln::debug::format_debug_pause_def,
                           &kiln::debug::format_debug_vars_def, &kiln::debug::format_debug_backtrace_def,
                           &kiln::debug::format_debug_unknown_command_def}) {
    // The seven pointers are added one at a time. If format_debug_pause, the fourth, fails, then
    // parse_debug_command, format_debug_help and format_debug_header are already on the module and
    // the last three are never tried.
    if (bind::add_function(m, def) < 0) return -1;
  }

  // 16. Class ModulePolicy.
  if (bind::add_class(m, "ModulePolicy", kiln::policy::type_object_ModulePolicy) < 0) return -1;

  // 17. Group register_config: ConfigSource, ConfigValue,
  //     ConfigManager; get_config_dir, get_state_dir, get_cache_dir,
  //     get_data_dir, get_config_path, set_config_value,
  //     optimization_completions, valid_config_keys, valid_format_keys.
  if (kiln::config::register_config(m) < 0) return -1;

  // 18. Group register_cache: CacheType, CacheKey, CacheEntry,
  //     MemoryCache, DiskCache, BriselCache, Memoization.
  if (kiln::cache::register_cache(m) < 0) return -1;

  // 19. Group register_freeze: freeze, thaw.
  if (kiln::freeze::register_freeze(m) < 0) return -1;

  // 20. Classes ContextBase, BriselRuntime.
  if (bind::add_class(m, "ContextBase", kiln::context::type_object_ContextBase) < 0) return -1;
  // This is the last class added directly; the remaining steps are two groups and the two
  // constants. The build_runtime function from the same namespace was already published in step 3.
  if (bind::add_class(m, "BriselRuntime", kiln::runtime::type_object_BriselRuntime) < 0) return -1;

  // 21. Group register_debug: DebugSession, DebugCallback; run_debugger.
  if (kiln::debug::register_debug(m) < 0) return -1;

  // 22. Group register_weird_log: log_weird_error_py, is_weird_log_enabled.
  if (kiln::weird_log::register_weird_log(m) < 0) return -1;

  // 23. OPCODES.
  if (bind::add_item(m, "OPCODES", build_opcodes()) < 0) return -1;

  // 24. JIT_PURE_BUILTINS.
  if (bind::add_item(m, "JIT_PURE_BUILTINS", build_jit_pure_builtins()) < 0) return -1;

  // Python accepts 0 from an exec step only if no exception is pending and otherwise raises
  // SystemError, so a step must not succeed and leave an error set. The two constants are passed
  // to add_item straight from their builders, which leaves the new reference, or the null of a
  // failed build, for add_item to deal with.
  return 0;
}

namespace module_detail {

// There is no create slot, so Python makes an ordinary module object and then calls the exec slot.
// The cast is needed because slot values are stored as void*. Py_MOD_GIL_NOT_USED declares that
// the module works without the global interpreter lock; without it a free-threaded interpreter
// would switch the lock back on at import. The declaration covers the whole module, so each class
// or function added must cope with calls from several threads at once. The zero entry ends the
// table.
PyModuleDef_Slot kiln_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(bind::guarded_exec<module_exec>)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The fields are positional. The 0 is the size of the per-module state: no state is reserved, and
// multi-phase initialisation forbids a negative size. The null after it is the method table, so
// functions reach the module only through module_exec. The last three nulls are the traverse,
// clear and free hooks, which have no state to handle. The object is not const because Python
// writes to its header.
PyModuleDef kiln_def = {
    PyModuleDef_HEAD_INIT,
    "_kiln",
    "Python module definition.",
    0,
    nullptr,
    kiln_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace module_detail

// Returns the same address on each call, and the caller must not free it. Nothing is created or
// filled here; module_exec runs later, when Python executes the module.
PyModuleDef* kiln_module_def() { return &module_detail::kiln_def; }

}  // namespace brisel::kiln
