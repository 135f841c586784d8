"""The module initialisation of brisel._kiln: registration order and constants."""

import importlib.util
import json
from pathlib import Path

import brisel._kiln as kiln
from test_kiln_manifest import NOT_BUILT

MANIFEST = json.loads((Path(__file__).parent / "kiln_manifest.json").read_text())["classes"]

# Every item the initialisation adds, in its order (Function and Lambda are
# added twice). Items not built yet are missing from __all__ (classes named
# in test_kiln_manifest's NOT_BUILT, functions in NOT_BUILT_FUNCTIONS); the
# ones present keep this order.
FULL_ORDER = [
    "VM", "Scope", "Op", "Registry", "Compiler", "CodeObject",
    "TreeSitterParser", "TreeNode", "HotLoopDetector", "Function", "Lambda", "VMFunction",
    "ClosureScope", "PatternLiteral", "PatternVar", "PatternWildcard", "PatternOr",
    "PatternTuple", "PatternStruct", "PatternEnum", "BriselEnumVariant", "BriselUnionType",
    "BriselStruct", "BriselStructType", "SuperProxy", "BriselMethod", "BoundBriselMethod",
    "TraitRegistry", "Ref", "TailCall", "BriselMeta", "FrozenNamespace",
    "build_nd", "build_runtime",
    "NDState", "NDFuture", "NDRecur", "NDScheduler", "NDDeclaration", "NDVmDecl", "NDVmRecur",
    "NDParallelDecl", "NDParallelRecur",
    "Function", "Lambda", "set_global_registry", "get_global_registry", "_reconstruct_function",
    "_reconstruct_lambda",
    "should_continue_multiline", "preprocess_multiline", "parse_repl_command",
    "repl_exit_message", "extract_name_from_error", "_debug_slots_for_ptr",
    "_debug_set_table_trace_ptr", "_debug_live_counts", "_debug_live_slot_types", "_debug_function_counts",
    "pragma_directives",
    "Pipeline", "ImportLoader", "ModuleNamespace", "NativePluginFn", "NativePluginObject", "IRNode",
    "PragmaType", "Pragma", "PragmaContext",
    "Params", "Lvalue", "Identifier", "Member", "CallMember", "Call", "SetAttrTarget",
    "ir_to_json", "ir_to_json_pretty", "ir_to_json_compact", "ir_to_json_compact_pretty",
    "ir_from_json",
    "process_input",
    "FormatConfig", "Formatter", "format_code",
    "Severity", "Diagnostic", "LintConfig", "lint_code",
    "DebugCommand", "ParsedDebugCommand", "SourceMap",
    "parse_debug_command", "format_debug_help", "format_debug_header", "format_debug_pause",
    "format_debug_vars", "format_debug_backtrace", "format_debug_unknown_command",
    "ModulePolicy",
    "ConfigSource", "ConfigValue", "ConfigManager", "get_config_dir", "get_state_dir",
    "get_cache_dir", "get_data_dir", "get_config_path", "set_config_value",
    "optimization_completions", "valid_config_keys", "valid_format_keys",
    "CacheType", "CacheKey", "CacheEntry", "MemoryCache", "DiskCache", "BriselCache", "Memoization",
    "freeze", "thaw",
    "ContextBase", "BriselRuntime",
    "DebugSession", "DebugCallback", "run_debugger",
    "log_weird_error_py", "is_weird_log_enabled",
    "OPCODES", "JIT_PURE_BUILTINS",
]


# The module functions not built yet; remove one here when it is registered.
NOT_BUILT_FUNCTIONS: set[str] = set()


def test_full_order_matches_the_catalogue():
    names = set(FULL_ORDER)
    classes = {n for n, c in MANIFEST.items() if "I" not in c["flags"]}
    assert len(FULL_ORDER) == 130 and len(names) == 128
    assert len(classes & names) == 80 and classes <= names
    assert len(names - classes) == 46 + 2  # functions and the two constants
    assert NOT_BUILT_FUNCTIONS <= names - classes


def test_everything_built_is_registered():
    """Each item of the full order is in __all__ unless it is listed as not
    built, and nothing listed as not built is registered."""
    expected = [n for n in FULL_ORDER if n not in NOT_BUILT and n not in NOT_BUILT_FUNCTIONS]
    assert kiln.__all__ == expected


def test_all_lists_what_is_registered_in_order():
    present = set(kiln.__all__)
    assert present <= set(FULL_ORDER)
    assert kiln.__all__ == [n for n in FULL_ORDER if n in present]
    assert kiln.__all__[-2:] == ["OPCODES", "JIT_PURE_BUILTINS"]
    for name in present:
        assert hasattr(kiln, name), name
    # the panic exception is not a module attribute
    assert not hasattr(kiln, "PanicException")
    assert kiln.__doc__ == "Python module definition."


def test_opcodes():
    ops = kiln.OPCODES
    assert type(ops) is dict and len(ops) == 64
    keys = list(ops)
    assert keys[0] == "LOAD_CONST" and keys[-1] == "HALT"
    assert ops["ADD"] == 1 and ops["HALT"] == 86 and ops["LOAD_NAME"] == 42 and ops["DIV"] == 32
    assert all(type(v) is int for v in ops.values())
    # unpublished: In, ToBool, CallMethod, AddInt
    assert not {33, 37, 61, 101} & set(ops.values())
    assert len(set(ops.values())) == 64


def test_jit_pure_builtins():
    names = kiln.JIT_PURE_BUILTINS
    assert type(names) is tuple and len(names) == 27
    assert names[:3] == ("abs", "all", "any") and names[-1] == "zip"
    assert list(names) == sorted(names)


def test_each_module_object_gets_its_own_constants():
    spec = importlib.util.find_spec("brisel._kiln")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other.OPCODES == kiln.OPCODES and other.OPCODES is not kiln.OPCODES
    assert other.__all__ == kiln.__all__ and other.__all__ is not kiln.__all__
