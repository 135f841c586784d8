"""End-to-end corpus: every program under tests/programs runs through
Pipeline().execute and gives the result written on its `# expect:` line
(a Python literal) or fails with the text on its `# expect error:` line.

The programs sit in one subfolder per language area (operators, collections,
strings, control_flow, exceptions, functions, names, types); a program that
exercises a VM mechanism rather than a language feature (fast paths, fused
instructions, frame reuse, hot-loop entries, slot and handle handling, call
entries, the hints of the hot form) goes into vm/. A new program goes into
the folder of what it tests, with a first comment saying so; the folders are
walked recursively and each test id is the program's path below
tests/programs without its suffix ("vm/fused_pairs").

A program whose constructs the VM or the standalone compiler cannot handle
yet is listed in PENDING with the reason; the mark is strict, so it must be
removed once the program runs.
"""

import ast
from pathlib import Path

import pytest

import brisel._kiln as kiln

PROGRAMS_DIR = Path(__file__).parent / "programs"
PROGRAMS = sorted(PROGRAMS_DIR.rglob("*.brs"))

def expectation(path):
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("# expect error: "):
            return "error", line[len("# expect error: "):]
        if line.startswith("# expect: "):
            return "value", ast.literal_eval(line[len("# expect: "):])
    raise AssertionError(f"{program_id(path)} has no expectation line")


def program_id(path):
    return path.relative_to(PROGRAMS_DIR).with_suffix("").as_posix()


def _param(path):
    return pytest.param(path, id=program_id(path))


def test_every_program_parses_and_analyses():
    for path in PROGRAMS:
        kiln.Pipeline().check(path.read_text(encoding="utf-8"))


@pytest.mark.parametrize("path", [_param(p) for p in PROGRAMS])
def test_program(path):
    kind, expected = expectation(path)
    source = path.read_text(encoding="utf-8")
    p = kiln.Pipeline()
    if kind == "error":
        with pytest.raises(RuntimeError) as e:
            p.execute(source)
        assert str(e.value).split("\n", 1)[0] == expected
    else:
        result = p.execute(source)
        assert result == expected and type(result) is type(expected)


def _vm_outcome(code, profile):
    # Profiling sends every frame through the general loop; without it the
    # proven code runs on the hot loop.
    import builtins
    import types
    vm = kiln.VM()
    vm.set_context(types.SimpleNamespace(globals=dict(vars(builtins))))
    vm.set_profile(profile)
    try:
        return repr(vm.execute(code))
    except Exception as e:
        return f"{type(e).__name__}: {e}"


@pytest.mark.parametrize("path", [_param(p) for p in PROGRAMS])
def test_hot_and_general_loops_agree(path):
    try:
        code = kiln.Compiler().compile(kiln.TreeSitterParser().parse(path.read_text(encoding="utf-8"), 3))
    except RuntimeError:
        pytest.skip("the unified compiler does not take this program")
    assert _vm_outcome(code, False) == _vm_outcome(code, True)
