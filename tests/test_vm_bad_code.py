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
