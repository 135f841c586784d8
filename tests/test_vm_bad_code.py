"""Code objects a compiler would never emit fail with the VM's own errors,
never with the interpreter's internal ones."""

import types

import pytest

import brisel._kiln as kiln
from vmasm import assemble


def run(source, constants):
    vm = kiln.VM()
    vm.set_context(types.SimpleNamespace(globals={}))
    return vm.execute(assemble(source, constants=constants, name="bad"))


@pytest.mark.parametrize("spec, type_name", [(5, "int"), ([1], "list"), (None, "NoneType")])
def test_a_format_spec_that_is_not_a_str_is_a_type_error(spec, type_name):
    with pytest.raises(TypeError, match=rf"^Format specifier must be a string, not {type_name}$"):
        run("LoadConst 0\nLoadConst 1\nFormatValue 1\nReturn", (3.5, spec))


def test_a_str_spec_still_formats():
    assert run("LoadConst 0\nLoadConst 1\nFormatValue 1\nReturn", (3.5, "08.3f")) == "0003.500"


@pytest.mark.parametrize("op, exc, text", [
    ("UnpackSequence", TypeError, "Cannot unpack non-iterable int"),
    ("BuildList", RuntimeError, "WeirdError: BuildList needs 4294967295 values, the stack holds 1"),
    ("BuildString", RuntimeError, "WeirdError: BuildString needs 4294967295 values, the stack holds 1"),
])
def test_a_declared_stack_effect_of_four_billion_values_fails_without_reserving_it(op, exc, text):
    with pytest.raises(exc, match=f"^{text}$"):
        run(f"LoadConst 0\n{op} 4294967295\nReturn", (1,))


def test_a_stack_deeper_than_the_reserved_bound_still_runs():
    n = 70000
    assert kiln.Pipeline().execute("[" + ", ".join(map(str, range(n))) + "][-1] + 1") == n
    # The same depth by unpacking: the first item ends on top.
    unpacked = run(f"LoadConst 0\nUnpackSequence {n}\nBuildList {n}\nReturn", (tuple(range(n)),))
    assert unpacked == list(range(n - 1, -1, -1))


def test_a_handler_that_catches_its_own_failure_still_polls():
    """No back edge runs and each turn spends almost no poll budget, yet a
    pending signal stops the run."""
    import signal

    def on_alarm(signum, frame):
        raise KeyboardInterrupt()
    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        with pytest.raises(KeyboardInterrupt):
            run("start:\nSetupFinally start\nAdd\nReturn", ())
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)



@pytest.mark.parametrize("limit, want", [(2, 11), (2.5, 11), (-5, 10), (20000, 20000)])
def test_a_jump_onto_the_constant_of_a_branching_comparison_runs_the_pieces(limit, want):
    """`while x < limit { x = x + 1 }` from x = 10, its small Int kept in the
    fused test itself, entered first at the load of the constant with -1 for
    the left operand: the load keeps its constant, whatever the form of the
    test in front, and the entry's operand decides the first turn."""
    assert run("""
            LoadConst 1      ; 10
            StoreLocal x
            LoadConst 2      ; -1
            Jump mid
        top:
            LoadLocal x
        mid:
            LoadConst 0      ; limit
            Lt
            JumpIfFalse out
            LoadLocal x
            LoadConst 3      ; 1
            Add
            StoreLocal x
            Jump top
        out:
            LoadLocal x
            Return
    """, (limit, 10, -1, 1)) == want


@pytest.mark.parametrize("body", ["LoadConst 0\nReturn", "LoadConst 0", "LoadConst 0\nJump 5"])
def test_a_function_that_runs_off_its_end_leaves_the_call_stack_as_a_return_does(body):
    # Each call's entry goes with its frame: an error after the calls shows
    # none of them.
    names = {}
    vm = kiln.VM()
    vm.set_context(types.SimpleNamespace(globals=names))
    inner = assemble(body, constants=(7,), name="inner")
    names["g"] = vm.execute(assemble("LoadConst 0\nMakeFunction 0\nReturn", constants=(inner,), name="mk"))
    main = "LoadScope g\nCall 0\nLoadScope g\nCall 0\nAdd\nLoadConst 0\nLoadConst 1\nDiv\nReturn"
    with pytest.raises(ZeroDivisionError):
        vm.execute(assemble(main, constants=(1, 0), name="main"))
    assert vm.get_last_error_context()["call_stack"] == []
    assert vm.execute(assemble("LoadScope g\nCall 0\nLoadScope g\nCall 0\nAdd\nReturn", name="again")) == 14
