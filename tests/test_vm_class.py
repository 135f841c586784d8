"""The VM class: runs of code objects with the Python-backed host, the
copy-back of globals into the context, error records and the instruments."""

import builtins
import collections
import pathlib
import sys
import types

import pytest

import brisel._kiln as kiln

LOAD_CONST, HALT, BREAKPOINT, NOP = 39, 86, 31, 30
PARSER = kiln.TreeSitterParser()
PROGRAMS_DIR = pathlib.Path(__file__).parent / "programs"


def code_of(source):
    """The code object of a program, compiled from the parser's Python IR."""
    return kiln.Compiler().compile(PARSER.parse(source, 3))


def context(globals_=None, registry=None):
    ctx = types.SimpleNamespace(globals={} if globals_ is None else globals_)
    if registry is not None:
        ctx._registry = registry
    return ctx


def vm_with(ctx):
    vm = kiln.VM()
    vm.set_context(ctx)
    return vm


@pytest.mark.parametrize("run, expected", [
    (lambda vm: vm.execute_simple(((LOAD_CONST, 0), (HALT, 0)), (7,)), 7),
    (lambda vm: vm.benchmark_add(10), 45),
    (lambda vm: vm.benchmark_add(0), 0),
    (lambda vm: vm.benchmark_add(-5), 0),
    (lambda vm: vm.compile_and_run(PARSER.parse("1 + 2", 3)), 3),
])
def test_fixed_programs_and_compile_and_run(run, expected):
    assert run(kiln.VM()) == expected


@pytest.mark.parametrize("call, arg", [
    (lambda vm: vm.execute(code_of("1"), args=[1]), "args"),
    (lambda vm: vm.execute(code_of("1"), kwargs=5), "kwargs"),
    (lambda vm: vm.set_source("text", "f"), "source"),
    (lambda vm: vm.set_source(b"text", 3), "filename"),
    (lambda vm: vm.execute_simple([(LOAD_CONST, 0)], ()), "bytecode"),
    (lambda vm: vm.execute_simple(((LOAD_CONST, 0),), [1]), "constants"),
    (lambda vm: vm.benchmark_add("3"), "iterations"),
    (lambda vm: vm.set_trace(1), "enabled"),
    (lambda vm: vm.add_debug_breakpoint(-1), "start_byte"),
    (lambda vm: vm.set_memory_limit(-1), "mb"),
    (lambda vm: vm.enable_jit_with_threshold(-1), "threshold"),
])
def test_argument_errors_name_the_argument(call, arg):
    with pytest.raises((TypeError, OverflowError)) as info:
        call(kiln.VM())
    assert info.value.__notes__ == [f"while processing '{arg}'"]


def test_set_source_takes_byte_sequences():
    vm = kiln.VM()
    for source in (b"text", bytearray(b"text"), [116, 101]):
        assert vm.set_source(source, "f") is None


def test_globals_are_copied_into_the_context_after_each_run():
    ctx = context()
    vm = vm_with(ctx)
    assert vm.execute(code_of("x = 5")) == 5
    assert ctx.globals == {"x": 5}
    # A later run reads the context's globals and copies everything the VM
    # holds, this run's names and the earlier ones, into a new context.
    other = context()
    vm.set_context(other)
    other.globals["y"] = 10
    assert vm.execute(code_of("a, b = [1, 2]\nb + y")) == 12
    assert other.globals == {"y": 10, "x": 5, "a": 1, "b": 2}


def test_arguments_keywords_and_closure_scope():
    vm = vm_with(context())
    vm.execute(code_of("n = 1"))
    n = code_of("n")
    runs = [vm.execute(n), vm.execute(n, args=None), vm.execute(n, args=()),
            vm.execute(n, kwargs={"x": 1}), vm.execute(n, closure_scope=42)]
    assert runs == [1] * 5


def test_without_context_nothing_is_copied():
    vm = kiln.VM()
    assert vm.execute(code_of("q = 2\nq + 1")) == 3


def test_host_reads_python_globals_and_falls_back_to_python_operators():
    vm = vm_with(context({"lst": [1, 2]}))
    assert vm.execute(code_of("lst + [3]")) == [1, 2, 3]
    assert vm.execute(code_of("2 in lst")) is True
    assert vm.execute(code_of("5 not in lst")) is True


def test_globals_that_are_no_dict_are_invisible_to_the_run_but_receive_the_copy():
    mapping = collections.UserDict({"seen": 1})
    vm = vm_with(context(mapping))
    with pytest.raises(NameError):
        vm.execute(code_of("seen"))
    assert vm.execute(code_of("z = 4")) == 4
    assert dict(mapping) == {"seen": 1, "z": 4}


def test_failed_copy_back_raises_the_assignment_error():
    vm = vm_with(context("not a mapping"))
    with pytest.raises(TypeError, match="does not support item assignment"):
        vm.execute(code_of("z = 1"))


def test_block_names_leave_the_context_dictionary_with_the_block():
    ctx = context({"kept": 0})
    vm = vm_with(ctx)
    vm.execute(code_of("{ t = 1\n kept = 2 }"))
    assert ctx.globals == {"kept": 2}
    # The block's name went missing from the dictionary behind the VM's back.
    ctx.globals["drop"] = lambda: ctx.globals.pop("t")
    with pytest.raises(RuntimeError) as info:
        vm.execute(code_of("{ t = 1\n drop() }"))
    assert str(info.value) == "KeyError: 't'"


def test_functions_defined_in_one_run_are_called_in_the_next():
    ctx = context()
    vm = vm_with(ctx)
    vm.execute(code_of("f = (a) => { a + 1 }"))
    assert type(ctx.globals["f"]).__name__ == "VMFunction"
    assert vm.execute(code_of("f(10)")) == 11


def test_exit_and_the_last_error_context():
    vm = vm_with(context({"sys": sys}))
    with pytest.raises(SystemExit) as info:
        vm.execute(code_of("sys.exit(3)"))
    assert info.value.code == 3
    assert vm.get_last_error_context() is None

    with pytest.raises(NameError):
        vm.execute(code_of("1 + missing"))
    assert vm.execute(code_of("2")) == 2  # a successful run keeps the record
    record = vm.get_last_error_context()
    assert list(record) == ["error_type", "message", "start_byte", "call_stack"]
    assert record["error_type"] == "NameError" and record["start_byte"] == 4
    assert record["call_stack"] == []
    assert vm.get_last_error_context() is None


class Registry:
    """The context's tree-walking registry, recording what it is handed."""

    def __init__(self):
        self.calls = []

    def _apply_broadcast(self, target, op, operand, is_filter):
        self.calls.append(("broadcast", target, op, operand, is_filter))
        return "b"

    def execute_nd_map_py(self, data, func):
        self.calls.append(("map", data))
        return data * 10

    def execute_nd_recursion_py(self, seed, func):
        self.calls.append(("recursion", seed))
        return seed + 1


def test_broadcasts_and_nd_work_go_to_the_registry():
    reg = Registry()
    vm = vm_with(context({"h": lambda x, recur: x, "m": lambda x: x, "tp": (1, 2)}, reg))
    assert vm.execute(code_of("[1, 2].[if > 1]")) == "b"
    assert vm.execute(code_of("~>(3, m)")) == 30
    assert vm.execute(code_of("~~(3, h)")) == 4
    assert vm.execute(code_of("tp.[~> m]")) == (10, 20)
    assert vm.execute(code_of("[5].[~~ h]")) == [6]
    assert reg.calls == [("broadcast", [1, 2], ">", 1, True), ("map", 3), ("recursion", 3),
                         ("map", 1), ("map", 2), ("recursion", 5)]


@pytest.mark.parametrize("ctx, message", [
    (None, "Context not available"),
    (types.SimpleNamespace(globals={}), "AttributeError: 'types.SimpleNamespace' object has no attribute '_registry'"),
])
def test_registry_work_needs_a_context_with_a_registry(ctx, message):
    vm = kiln.VM()
    if ctx is not None:
        vm.set_context(ctx)
    with pytest.raises(RuntimeError) as info:
        vm.execute(code_of("[1, 2].[* 2]"))
    assert str(info.value) == message


def test_profile_counts_accumulate_until_dropped():
    vm = kiln.VM()
    assert vm.get_profile_counts() == {}
    vm.set_profile(True)
    vm.benchmark_add(3)
    counts = vm.get_profile_counts()
    assert counts["Add"] == 6 and counts["Halt"] == 1
    vm.benchmark_add(3)
    vm.set_profile(False)
    vm.benchmark_add(3)
    assert vm.get_profile_counts()["Add"] == 12


def test_jit_switches_and_stats():
    vm = kiln.VM()
    zeros = {"total_loops_tracked": 0, "hot_loops": 0, "tracing_loops": 0, "compiled_loops": 0,
             "cached_traces": 0}
    assert vm.get_jit_stats() == zeros and list(vm.get_jit_stats()) == list(zeros)
    assert vm.is_jit_enabled() is False
    vm.enable_jit_with_threshold(5)
    assert vm.is_jit_enabled() is True
    assert vm.benchmark_add(4) == 6
    vm.disable_jit()
    assert vm.is_jit_enabled() is False and vm.get_jit_stats() == zeros
    assert vm.set_memory_limit(0) is None and vm.benchmark_add(2) == 1


def test_debug_callback_sees_the_pause_and_the_vm_stays_borrowed():
    vm = kiln.VM()
    pauses, errors = [], []

    def callback(position, local_vars, call_stack):
        pauses.append((position, local_vars, call_stack))
        for call in (lambda: vm.set_trace(True), vm.get_jit_stats):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        return None

    vm.set_debug_callback(callback)
    assert vm.execute_simple(((BREAKPOINT, 0), (LOAD_CONST, 0), (HALT, 0)), (7,)) == 7
    assert pauses == [(0, {}, [])]
    assert errors == ["Already borrowed", "Already mutably borrowed"]


@pytest.mark.parametrize("answer, pauses", [(None, 1), ("go", 1), (7, 1), (-1, 1), (2, 3)])
def test_debug_callback_answers(answer, pauses):
    vm = kiln.VM()
    seen = []
    vm.set_debug_callback(lambda *a: seen.append(a) or answer)
    vm.execute_simple(((BREAKPOINT, 0), (NOP, 0), (LOAD_CONST, 0), (HALT, 0)), (1,))
    assert len(seen) == pauses


@pytest.mark.parametrize("callback, error", [
    (lambda *a: 1 / 0, ZeroDivisionError),
    (5, TypeError),
])
def test_failing_debug_callback_ends_the_run(callback, error):
    vm = kiln.VM()
    vm.set_debug_callback(callback)
    with pytest.raises(error):
        vm.execute_simple(((BREAKPOINT, 0), (LOAD_CONST, 0), (HALT, 0)), (1,))


def test_breakpoints_without_callback_or_off_the_code_never_pause():
    vm = kiln.VM()
    vm.add_debug_breakpoint(0)
    assert vm.execute_simple(((LOAD_CONST, 0), (HALT, 0)), (1,)) == 1
    seen = []
    vm.set_debug_callback(lambda *a: seen.append(a))
    vm.clear_debug_breakpoints()
    vm.add_debug_breakpoint(999)
    vm.remove_debug_breakpoint(12345)
    assert vm.execute_simple(((LOAD_CONST, 0), (HALT, 0)), (1,)) == 1
    assert seen == []


def test_module_level_with_block_on_the_python_host():
    # The block's exception names are bound only on the raising path; the
    # end of the block removes the names it bound and leaves the others.
    source = (PROGRAMS_DIR / "exceptions" / "with_statements.brs").read_text(encoding="utf-8")
    ctx = context(dict(vars(builtins)))
    assert vm_with(ctx).execute(code_of(source)) == ["enter", "body", "exit", "enter", "exit", "caught"]
    assert "__with_ei_0" not in ctx.globals and "log" in ctx.globals
