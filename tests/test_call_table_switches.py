"""Calls of VM functions after each kind of change of what the call sites
read: the JIT switched on and off between runs on one VM (a `f(n - 1)` call
is made in the LoadScope's own step only while it is off, since the JIT
counts the Call's runs), a function called from Python and from a nested
run, and functions defined after the function table grew."""
import types

import pytest

import brisel._kiln as kiln

PARSER = kiln.TreeSitterParser()

DEPTH = "depth = (n) => {\n  if n < 1 { return 0 }\n  depth(n - 1) + 1\n}\n"


def code_of(source):
    return kiln.Compiler().compile(PARSER.parse(source, 3))


@pytest.fixture(autouse=True)
def cache_home(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))


def vm_with(globals_=None):
    vm = kiln.VM()
    vm.set_context(types.SimpleNamespace(globals=globals_ or {}))
    return vm


def test_the_jit_sees_recursive_calls_only_while_it_is_on():
    vm = vm_with()
    assert vm.execute(code_of(DEPTH + "depth(30)")) == 30
    for on in (True, False, True):
        if on:
            vm.enable_jit_with_threshold(10)
        else:
            vm.disable_jit()
        assert vm.execute(code_of("depth(30)")) == 30
        # The function's calls counted (hot inside its recursion, it is
        # recorded and compiled there) by the JIT alone.
        assert vm.get_jit_stats()["total_loops_tracked"] == (1 if on else 0), on


def test_calls_from_python_and_from_a_nested_run():
    vm = vm_with({"apply": lambda f, x: f(x) + f(x - 1)})
    assert vm.execute(code_of(DEPTH + "apply(depth, 40)")) == 79
    depth = vm.execute(code_of("depth"))
    assert depth(25) == 25
    # From Python, then a program again, then a nested run inside it.
    assert vm.execute(code_of("depth(12) + apply(depth, 5)")) == 21


def test_functions_defined_after_the_table_grew():
    # Enough function values to move the table's entries several times,
    # each called as it is defined and all again at the end.
    many = "\n".join(f"f{i} = (n) => {{\n  if n < 1 {{ return {i} }}\n  f{i}(n - 1)\n}}\nt = t + f{i}(3)"
                     for i in range(300))
    source = DEPTH + "t = depth(10)\n" + many + "\n[t, depth(20), f0(5), f299(5)]"
    assert vm_with().execute(code_of(source)) == [10 + sum(range(300)), 20, 0, 299]
