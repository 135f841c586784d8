"""The trace JIT inside the VM: compiled loops and functions give the
interpreter's results, the "[JIT]" lines tell when they run, and the
persistent trace cache starts a later run's loops compiled.

Every test runs with its own cache directory (XDG_CACHE_HOME), since
compiled traces and machine code are kept there across runs.
"""

import types
from pathlib import Path

import pytest

import brisel._kiln as kiln
from test_programs import PROGRAMS, _param
from vmasm import assemble

PARSER = kiln.TreeSitterParser()


@pytest.fixture(autouse=True)
def cache_home(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "brisel"


def outcome(source, jit, threshold=1):
    p = kiln.Pipeline()
    if jit:
        p.set_jit_threshold(threshold)
        p.set_jit_enabled(True)
    try:
        return repr(p.execute(source))
    except Exception as e:  # the error's kind and first line
        return f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"


@pytest.mark.parametrize("path", [_param(p) for p in PROGRAMS])
def test_programs_give_the_same_result_with_the_jit(path):
    source = path.read_text(encoding="utf-8")
    interpreted = outcome(source, jit=False)
    # Threshold 1 compiles every loop at once; the second run starts from the
    # traces and code the first one cached.
    assert outcome(source, jit=True) == interpreted
    assert outcome(source, jit=True) == interpreted
    assert outcome(source, jit=True, threshold=2) == interpreted


def jit_lines(err):
    return [line for line in err.splitlines() if line.startswith("[JIT]")]


def code_of(source):
    return kiln.Compiler().compile(PARSER.parse(source, 3))


def traced_vm(globals_, threshold=100):
    vm = kiln.VM()
    vm.set_context(types.SimpleNamespace(globals=globals_))
    vm.enable_jit_with_threshold(threshold)
    vm.set_trace(True)
    return vm


def test_a_hot_for_range_loop_runs_compiled_after_its_recorded_turn(capfd, cache_home):
    vm = traced_vm({})
    source = "t = 0\nfor i in range(300) { t = t + i * 2 }\nt"
    assert vm.execute(code_of(source)) == sum(i * 2 for i in range(300))
    err = capfd.readouterr().err
    # Hot at the 100th counted test, recorded during the 101st turn and
    # compiled at that turn's ForRangeStep.
    tests_before = lambda text: err[:err.index(text)].count(" ForRangeInt ")
    assert tests_before("[JIT] Hot loop detected") == 100
    assert tests_before("[JIT] for-range-step trace compiled") == 101
    assert err[:err.index("[JIT] for-range-step trace recorded")].rstrip().splitlines()[-1].split()[2] == "ForRangeStep"
    lines = jit_lines(err)
    hot = lines.index(next(l for l in lines if l.startswith("[JIT] Hot loop detected at")))
    assert lines[hot + 1].startswith("[JIT] Starting trace at")
    assert lines[hot + 2].startswith("[JIT] for-range-step trace recorded:")
    assert "[JIT] for-range-step trace compiled" in lines
    # One call of the compiled code runs every turn that follows; the range
    # test's guard fails at the end, and the interpreter leaves the loop.
    ran = [l for l in lines if l.startswith("[JIT] Executed compiled trace for loop at")]
    assert len(ran) == 1 and ran[0].endswith("(guard_failed=true)")
    stats = vm.get_jit_stats()
    assert stats["compiled_loops"] == 1 and stats["cached_traces"] == 1
    assert len(list(cache_home.glob("jit_v118_*"))) == 1

    # A new VM finds the trace in the cache at the loop's first counted turn.
    again = traced_vm({})
    assert again.execute(code_of(source)) == sum(i * 2 for i in range(300))
    lines = jit_lines(capfd.readouterr().err)
    assert any(l.startswith("[JIT] Warm-start: for-range loop at") for l in lines)
    assert not any("Starting trace" in l for l in lines)


def test_a_while_loop_and_its_break(capfd):
    vm = traced_vm({}, threshold=3)
    source = "x = 0\nn = 0\nwhile n < 1000 { x = x + 7\n if x > 5000 { break }\n n = n + 1 }\n[x, n]"
    assert vm.execute(code_of(source)) == [5005, 714]
    lines = jit_lines(capfd.readouterr().err)
    assert any(l.startswith("[JIT] Started tracing while loop at offset") for l in lines)
    assert "[JIT] while trace compiled" in lines
    assert any(l.startswith("[JIT] Executed compiled trace for while loop at") for l in lines)


@pytest.mark.parametrize("condition, expected", [
    ("n < 1000 and x < 5000", [5005, 714]),  # the right side ends the loop
    ("n < 1000 and x", [7007, 1000]),        # the left side, an Int the right
    ("x < 0 or n < 1000", [7007, 1000]),     # the right side of an `or`
])
def test_a_while_loop_with_a_short_circuit_condition_runs_compiled(capfd, condition, expected):
    vm = traced_vm({}, threshold=3)
    source = f"x = 7\nn = 0\nwhile {condition} {{ x = x + 7\n n = n + 1 }}\n[x, n]"
    assert vm.execute(code_of(source)) == expected
    lines = jit_lines(capfd.readouterr().err)
    assert "[JIT] while trace compiled" in lines
    assert any(l.startswith("[JIT] Executed compiled trace for while loop at") for l in lines)


def test_a_compiled_loop_that_fails_at_once_is_left_to_the_interpreter(capfd):
    # From i = 2^23 on, i * i is past the 47-bit Ints the trace computes
    # (and divided, not taken by a remainder at once): the trace fails at its
    # first turn, three times, and is not run again.
    vm = traced_vm({}, threshold=2)
    source = "t = 0\nfor i in range(8388600, 8388700) { t = t + i * i // 5 % 7 }\nt"
    assert vm.execute(code_of(source)) == sum(i * i // 5 % 7 for i in range(8388600, 8388700))
    lines = jit_lines(capfd.readouterr().err)
    assert "[JIT] for-range-step trace compiled" in lines
    left = [n for n, l in enumerate(lines) if "failed at once 3 times, left to the interpreter" in l]
    assert len(left) == 1
    # After the run that settled it (its line follows), none; the first run
    # went as far as the edge, so it is no early exit: four runs in all.
    assert sum("Executed compiled trace" in l for l in lines[left[0] + 1:]) == 1
    assert sum("Executed compiled trace" in l for l in lines) == 4


def test_a_loop_runs_compiled_beside_locals_it_does_not_touch(capfd):
    # A text and a dict the loop never reads are neither tested nor copied.
    vm = traced_vm({}, threshold=2)
    source = 's = "a"\nd = {1: 2}\nt = 0\nfor i in range(50) { t = t + i }\n[s, d, t]'
    assert vm.execute(code_of(source)) == ["a", {1: 2}, 1225]
    lines = jit_lines(capfd.readouterr().err)
    assert "[JIT] for-range-step trace compiled" in lines
    assert any("Executed compiled trace" in l for l in lines)


def test_a_loop_after_a_settled_one_in_the_same_code_is_still_compiled(capfd):
    # The settled loop's steps pass its head's hook in the hot loop; the
    # loop after it still has its turns counted, and is recorded.
    vm = traced_vm({}, threshold=5)
    source = 'p = []\nfor i in range(40) { p.append(i) }\nt = 0\nfor i in range(400) { t = t + i % 7 }\n[p[39], t]'
    assert vm.execute(code_of(source)) == [39, sum(i % 7 for i in range(400))]
    lines = jit_lines(capfd.readouterr().err)
    assert "[JIT] Recording stopped at a fallback: not compilable" in lines
    assert "[JIT] for-range-step trace compiled" in lines
    assert any("Executed compiled trace" in l for l in lines)


def test_a_loop_whose_recorded_turns_leave_it_is_recorded_a_few_times(capfd):
    # Each entry of the while loop turns twice, and the second turn breaks
    # out: its recordings end without a trace, and after a few of them the
    # loop is left to the interpreter instead of being recorded again.
    vm = traced_vm({}, threshold=3)
    source = ("t = 0\np = []\nfor i in range(40) {\n  k = 0\n  while True {\n    k = k + 1\n    t = t + k\n"
              "    if k >= 2 { break }\n  }\n  p.append(k)\n}\n[t, p[39]]")
    assert vm.execute(code_of(source)) == [120, 2]
    lines = jit_lines(capfd.readouterr().err)
    assert sum(l.startswith("[JIT] Started tracing while loop") for l in lines) == 8
    assert any(l.endswith("left its recorded turn 8 times, left to the interpreter") for l in lines)


def test_loops_hot_at_the_same_time_are_each_recorded(capfd):
    # At threshold 9 the loop over i is hot at its last turn of s = 2, and
    # the loop over k becomes hot before the i loop's next turn: each is
    # recorded once, and none stays hot unrecorded (counted at every turn).
    vm = traced_vm({}, threshold=9)
    source = ("t = 0\nfor s in range(40) {\n for i in range(3) { t = t + i }\n"
              " for k in range(3) { t = t + k * 2 }\n}\nt")
    assert vm.execute(code_of(source)) == 40 * (3 + 6)
    lines = jit_lines(capfd.readouterr().err)
    started = {l.split()[4] for l in lines if l.startswith("[JIT] Starting trace at")}
    assert len(started) == 3


def test_an_inner_loop_runs_inside_its_outer_loops_trace(capfd):
    # The outer loop is compiled with the inner one; at i == 6 the branch
    # of the inner turn fails after the turn has stored to acc, and the
    # interpreter goes on from the inner loop's head with that store undone
    # (then the item read fails on the Int).
    vm = traced_vm({}, threshold=3)
    source = ("f = () => {\n xs = [1.0, 2.0, 3.0, 4.0]\n acc = [0.0, 0.0, 0.0, 0.0]\n"
              " for i in range(10) {\n  for j in range(4) {\n   acc[j] = acc[j] + xs[j]\n"
              "   if i == 6 { xs[2] = 3 }\n  }\n }\n acc\n}\nf()")
    assert vm.execute(code_of(source)) == [10.0, 20.0, 30.0, 40.0]
    lines = jit_lines(capfd.readouterr().err)
    recorded = [l for l in lines if l.startswith("[JIT] for-range-step trace recorded")]
    assert len(recorded) == 2  # the inner loop, then the outer one with it
    assert any("(guard_failed=true, resumed at" in l for l in lines)


def test_jit_stats_of_a_vm_without_jit_state():
    vm = kiln.VM()
    assert vm.get_jit_stats() == dict.fromkeys(
        ["total_loops_tracked", "hot_loops", "tracing_loops", "compiled_loops", "cached_traces"], 0)


def adder_function():
    code = assemble("""
        LoadLocal a
        LoadLocal b
        Mul
        LoadConst 0
        Add
        Return
    """, constants=(1,), varnames=("a", "b"), nargs=2, name="f")
    return kiln.VMFunction(code)


def test_a_vmfunction_runs_compiled_from_its_101st_call(capfd):
    vm = traced_vm({"f": adder_function()})
    assert vm.execute(code_of("t = 0\nfor i in range(103) { t = t + f(i, 3) }\nt")) == sum(i * 3 + 1 for i in range(103))
    lines = jit_lines(capfd.readouterr().err)
    assert any(l.startswith("[JIT] Function 'f' became hot (id: fn_") for l in lines)
    assert "[JIT] Started tracing function 'f' (params: 2) [top-level]" in lines
    assert any(l.startswith("[JIT] Function compiled successfully: fn_") for l in lines)
    called = [l for l in lines if l.startswith("[JIT] Called compiled function: fn_")]
    assert called[0].endswith("result_raw = 0x7ff800000000012d")  # f(100, 3), the 101st call
    # That turn was the loop's recorded one: the loop calls the compiled
    # function from its own compiled code for the last two.
    assert len(called) == 1
    assert "[JIT] for-range-step trace compiled" in lines


def test_a_compiled_function_called_with_a_float_is_interpreted(capfd):
    vm = traced_vm({"f": adder_function()}, threshold=2)
    assert vm.execute(code_of("[f(1, 2), f(2, 2), f(3, 2), f(1.5, 2)]")) == [3, 5, 7, 4.0]
    called = [l for l in jit_lines(capfd.readouterr().err) if "Called compiled function" in l]
    assert len(called) == 1


def test_a_compiled_function_runs_only_while_the_names_it_read_hold(capfd):
    code = assemble("""
        LoadLocal a
        LoadScope n
        Add
        Return
    """, varnames=("a",), nargs=1, name="g")
    vm = traced_vm({"g": kiln.VMFunction(code), "n": 5}, threshold=2)
    assert vm.execute(code_of("[g(1), g(2), g(3), g(4)]")) == [6, 7, 8, 9]
    lines = jit_lines(capfd.readouterr().err)
    assert any(l.startswith("[JIT] Function compiled successfully: fn_") and l.endswith("guards: 1)") for l in lines)
    assert len([l for l in lines if "Called compiled function" in l]) == 2
    assert vm.execute(code_of("n = 10\n[g(1), g(2)]")) == [11, 12]
    assert not any("Called compiled function" in l for l in jit_lines(capfd.readouterr().err))


def test_a_recursion_entered_once_is_compiled_inside_itself(capfd):
    # fib becomes hot inside its one call from outside: a call there is
    # recorded (a base case made no recursive call and is recorded again),
    # and the interpreted frames call the compiled code from then on.
    vm = traced_vm({}, threshold=20)
    source = "fib = (n) => {\n  if n < 2 { return n }\n  fib(n - 1) + fib(n - 2)\n}\nfib(20)"
    assert vm.execute(code_of(source)) == 6765
    lines = jit_lines(capfd.readouterr().err)
    assert "[JIT] Function became hot during recursion, pending trace for next top-level call" not in lines
    compiled = next(i for i, l in enumerate(lines) if l.startswith("[JIT] Function compiled successfully: fn_"))
    assert any(l.startswith("[JIT] Started tracing function 'fib' (params: 1)") for l in lines[:compiled])
    assert any(l.startswith("[JIT] Called compiled function: fn_") for l in lines[compiled:])


def test_a_hot_function_value_is_recorded_once_and_called_by_the_compiled_loop():
    # Without the trace lines the calls run in the hot loop, which counts
    # them in place; the call that makes the function hot is recorded, and
    # the loop recorded after it calls the function's compiled code.
    vm = kiln.VM()
    vm.set_context(types.SimpleNamespace(globals={}))
    vm.enable_jit_with_threshold(100)
    source = 'sq = (x) => { x / 2 }\nt = 0.0\nfor i in range(300) { t = t + sq(i) }\nt'
    assert vm.execute(code_of(source)) == sum(i / 2 for i in range(300))
    stats = vm.get_jit_stats()
    # The loop's key and the function's, both hot; the loop compiled.
    assert stats["total_loops_tracked"] == 2
    assert stats["hot_loops"] >= 1 and stats["compiled_loops"] == 1


def test_two_functions_with_one_body_are_counted_and_compiled_apart():
    # Their code ids are equal (the name is not part of them); each is
    # compiled under its own function id and called by its own loop.
    vm = kiln.VM()
    vm.set_context(types.SimpleNamespace(globals={}))
    vm.enable_jit_with_threshold(50)
    source = """
a = (x) => { x / 2 }
b = (x) => { x / 2 }
fa = (n) => {
  t = 0.0
  for i in range(n) { t = t + a(i) }
  t
}
fb = (n) => {
  t = 0.0
  for i in range(n) { t = t + b(i) }
  t
}
[fa(200), fb(300)]
"""
    assert vm.execute(code_of(source)) == [sum(i / 2 for i in range(n)) for n in (200, 300)]
    assert vm.get_jit_stats()["compiled_loops"] == 2


def test_a_loop_calls_a_compiled_function_and_hands_a_failing_turn_back(capfd):
    # inv has a float constant, a floor division and an Int divided into a
    # float (no inlining); the loop's code calls its compiled code, and the
    # turn whose call divides by zero runs in the interpreter, which raises.
    vm = traced_vm({}, threshold=3)
    source = """
inv = (i) => { 1.0 / ((i * 3) // 2 - 6) }
f = (n) => {
  s = 0.0
  for i in range(n) { s = s + inv(i) }
  s
}
caught = (n) => { try { f(n) } except { e: ZeroDivisionError => { "raised" } } }
[f(4), caught(8)]
"""
    expected = sum(1.0 / ((i * 3) // 2 - 6) for i in range(4))
    assert vm.execute(code_of(source)) == [expected, "raised"]
    lines = jit_lines(capfd.readouterr().err)
    assert any(l.startswith("[JIT] Function compiled successfully: fn_") for l in lines)
    assert "[JIT] for-range-step trace compiled" in lines
    ran = [l for l in lines if l.startswith("[JIT] Executed compiled trace for loop")]
    assert ran and ran[-1].endswith("(guard_failed=true)")


def test_a_loop_with_inner_loops_and_a_reused_counter_compiles_whole(capfd):
    # The step loop's second `for i` copies the ended first one's counter
    # (nil there): its nil flag reaches the first inner loop's head both
    # from the step loop's head and around that loop, and the code keeps
    # the two apart. The whole step loop runs compiled, giving the
    # interpreter's result.
    vm = traced_vm({}, threshold=2)
    source = """
    steps = (xs, n) => {
      t = 0
      for _ in range(n) {
        for i in range(3) {
          for j in range(i + 1, 3) { xs[j] = xs[j] + xs[i] * 0.5 }
        }
        for i in range(3) { t = t + i }
      }
      [t, xs[2]]
    }
    steps([1.0, 2.0, 3.0], 4)
    steps([1.0, 2.0, 3.0], 4)
    """
    assert repr(vm.execute(code_of(source))) == outcome(source, jit=False)
    err = capfd.readouterr().err
    assert "compilation failed" not in err
    assert "for-range-step trace compiled" in err


@pytest.mark.parametrize("source", [
    # The callee's product leaves the Int payload at the last turns: those
    # turns run in the interpreter, which goes on with big integers.
    "sq = (x) => { 1.5 / (x * x * x + 1) }\n"
    "f = (n) => { t = 0.0\n for i in range(n) { t = t + sq(i * 10000) }\n t }\n"
    "[f(5), f(300)]",
    # A callee with a branch is called, not run in place.
    "g = (x) => { if x % 3 == 0 { 0.5 } else { 1.0 / x } }\n"
    "f = (n) => { t = 0.0\n for i in range(1, n) { t = t + g(i) }\n t }\n"
    "[f(10), f(50)]",
    # Compiled for Int arguments, then called with floats by another loop.
    "h = (x) => { 2.0 / (x + 1) }\n"
    "f = (n) => { t = 0.0\n for i in range(n) { t = t + h(i) }\n t }\n"
    "k = (n) => { t = 0.0\n for i in range(n) { t = t + h(i * 0.5) }\n t }\n"
    "[f(20), k(20), f(20)]",
])
def test_loops_calling_compiled_functions_give_the_interpreters_results(source):
    interpreted = outcome(source, jit=False)
    for threshold in (1, 3):
        assert outcome(source, jit=True, threshold=threshold) == interpreted


@pytest.mark.parametrize("source", [
    # One list read through a loop; an Int item, then an index past the end.
    "f = (xs, n) => { t = 0.0\n for i in range(n) { t = t + xs[i] * 2.0 }\n t }\n"
    "xs = [0.5] * 40\nys = [0.5] * 40\nys[30] = 3\n"
    "r = [f(xs, 40), f(ys, 40)]\ntry { f(xs, 41) } except { e: RuntimeError => { r.append(\"index\") } }\nr",
    # Two lists, and three (whose fields are read every turn).
    "g = (a, b, n) => { t = 0.0\n for i in range(n) { t = t + a[i] * b[i] }\n t }\n"
    "h = (a, b, c, n) => { t = 0.0\n for i in range(n) { t = t + a[i] * b[i] - c[i] }\n t }\n"
    "a = [1.5] * 30\nb = [0.25] * 30\nc = [2.0] * 30\nc[29] = None\n"
    "r = [g(a, b, 30), h(a, b, c, 29)]\ntry { h(a, b, c, 30) } except { e: TypeError => { r.append(\"type\") } }\nr",
])
def test_loops_over_lists_give_the_interpreters_results(source):
    interpreted = outcome(source, jit=False)
    assert "Error" not in interpreted
    for threshold in (1, 3):
        assert outcome(source, jit=True, threshold=threshold) == interpreted


def test_an_anonymous_function_called_from_another_is_no_recursion(capfd):
    # Every anonymous function has the same name: one that becomes hot while
    # another runs is recorded at once, not left waiting for a call from
    # outside a recursion that is not there.
    vm = traced_vm({}, threshold=50)
    source = "fs = [(h) => { t = 0\n for i in range(200) { t = t + h(i) }\n t }]\nfs[0]((x) => { x * 2 + 1 })"
    assert vm.execute(code_of(source)) == sum(i * 2 + 1 for i in range(200))
    lines = jit_lines(capfd.readouterr().err)
    assert not any("hot during recursion" in l for l in lines)
    assert any(l.startswith("[JIT] Started tracing function '<lambda>'") and l.endswith("[top-level]") for l in lines)


@pytest.mark.parametrize("body, expected", [
    # Both ways of an if/else each turn in turn; the recorded turn took one.
    ("if k % 2 == 0 { t = t + k } else { u = u - k * 3 }", [9900, -30000]),
    # No else, taken one turn in three.
    ("if k % 3 == 0 { t = t + 1 }\n u = u + t", [67, 6767]),
    # An inner while loop whose turn breaks at once in some outer turns and
    # goes around in others (the recorded turn broke at once, or not).
    ("r = 1\n while True { if (k + r) % 3 == 0 { break }\n r = r + 1 }\n t = t + r", [401, 0]),
    # An inner while loop some outer turns do not enter.
    ("r = k % 3\n while r > 0 { t = t + r\n r = r - 1 }\n u = u + 1", [265, 200]),
])
def test_a_loop_whose_turns_go_both_ways_of_a_branch_runs_compiled_in_one_run(capfd, body, expected):
    vm = traced_vm({}, threshold=3)
    source = f"f = () => {{\n t = 0\n u = 0\n for k in range(200) {{\n {body}\n }}\n [t, u]\n}}\nf()"
    assert vm.execute(code_of(source)) == expected
    lines = jit_lines(capfd.readouterr().err)
    ran = [l for l in lines if l.startswith("[JIT] Executed compiled trace for loop at")]
    # Entered once after its recording, and left at the loop's end.
    assert ran == [ran[0]] and ran[0].endswith("(guard_failed=true)"), ran
