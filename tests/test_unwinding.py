"""Errors and exit requests that leave nested calls, run through Pipeline.

Calls are written out of tail position (`r = f(x); r`) where a test reads the
call stack: a tail call reuses its caller's frame and entry.
"""

import sys

import pytest

import brisel._kiln as kiln


@pytest.fixture
def p():
    pipeline = kiln.Pipeline()
    pipeline.set_global("exit", sys.exit)
    return pipeline


def failure(p, source):
    with pytest.raises(RuntimeError) as e:
        p.execute(source)
    return str(e.value).split("\n")[0]


def test_errors_caught_across_calls_leave_no_entries_in_later_reports(p):
    source = """
    inner = (x) => { raise ValueError(f"bad {x}") }
    middle = (x) => { r = inner(x); r }
    count = 0
    for i in range(5) {
      try { middle(i) } except { e: ValueError => { count = count + 1 } }
    }
    last = (x) => { r = x // 0; r }
    outer = (x) => { r = last(x); r }
    outer(count)
    """
    assert failure(p, source) == "ZeroDivisionError: integer division or modulo by zero"
    ctx = p.get_last_error_context()
    assert ctx["error_type"] == "ZeroDivisionError" and ctx["call_stack"] == ["outer", "last"]
    assert p.get_global("count") == 5


def test_an_uncaught_error_reports_every_active_call(p):
    source = """
    f3 = (x) => { raise KeyError("k") }
    f2 = (x) => { r = f3(x); r }
    f1 = (x) => { r = f2(x); r }
    f1(0)
    """
    assert failure(p, source) == "KeyError: 'k'"
    ctx = p.get_last_error_context()
    assert ctx["call_stack"] == ["f1", "f2", "f3"]
    # Beside each name, where its call was made: f1(0), then f2(x), f3(x).
    assert [source[:b].count("\n") for b in p._last_error_call_positions()] == [4, 3, 2]


# Calls of every road in one chain: each error reports the calls active where
# it was raised, outermost first, with the line of each call. The mixes are
# of calls the loops make inline (f -> g) and calls made by the general
# paths below or above them (keyword arguments, a struct's init, a method),
# a tail call, and a failure caught in a callee before a deeper one.
CALL_CHAINS = [
    ("""
    h = (x, y) => { r = x // y; r }
    g = (x) => { r = h(x, y=0); r }
    f = (x) => { r = g(x); r }
    f(1)
    """, ["f", "g", "h"], [4, 3, 2]),
    ("""
    struct P { x
      init(self, x) => { self.x = 1 // 0 } }
    g = (x) => { r = P(x); r }
    f = (x) => { r = g(x); r }
    f(0)
    """, ["f", "g", "init"], [5, 4, 3]),
    ("""
    struct C { v
      m(self, y) => { r = self.v // y; r } }
    g = (c) => { r = c.m(0); r }
    f = (c) => { r = g(c); r }
    f(C(3))
    """, ["f", "g", "m"], [5, 4, 3]),
    ("""
    h = (x) => { r = x // 0; r }
    g = (x) => { h(x) }
    f = (x) => { r = g(x); r }
    f(1)
    """, ["f", "h"], [4, 3]),
    # The place of a frame the inline call entered and its return took off
    # (leaf's), taken next by a general call (keyword arguments, a default).
    ("""
    leaf = (x) => { r = x + 1; r }
    h = (x, y) => { r = x // y; r }
    f = (x) => { a = leaf(x); r = h(a, y=0); r }
    f(1)
    """, ["f", "h"], [4, 3]),
    ("""
    leaf = (x) => { r = x + 1; r }
    h = (x, y=0) => { r = x // y; r }
    f = (x) => { a = leaf(x); r = h(a); r }
    f(1)
    """, ["f", "h"], [4, 3]),
    ("""
    inner = (x) => { r = 1 // x; r }
    mid = (x) => { try { r = inner(x); r } except { e: ZeroDivisionError => { -1 } } }
    deep = (n) => { if n == 0 { r = inner(0); return r }; r = deep(n - 1); r }
    a = mid(0) + mid(1)
    deep(3)
    """, ["deep", "deep", "deep", "deep", "inner"], [5, 3, 3, 3, 3]),
]


@pytest.mark.parametrize("source, names, lines", CALL_CHAINS)
def test_an_error_reports_the_calls_of_every_road(p, source, names, lines):
    failure(p, source)
    ctx = p.get_last_error_context()
    assert ctx["call_stack"] == names
    assert [source[:b].count("\n") for b in p._last_error_call_positions()] == lines


def test_a_recursion_past_the_limit_reports_each_call_at_its_line(p):
    """The calls a loop made inline, thousands deep, each at the line of its
    call, and the failing one's line for the error."""
    source = """
    down = (n) => { if n == 0 { return 0 }
      r = down(n - 1); r }
    down(10 ** 9)
    """
    assert failure(p, source) == "RecursionError: maximum recursion depth exceeded"
    ctx = p.get_last_error_context()
    lines = [source[:b].count("\n") for b in p._last_error_call_positions()]
    assert len(lines) > 1000 and set(ctx["call_stack"]) == {"down"}
    assert lines[0] == 3 and set(lines[1:]) == {2}
    assert source[:ctx["start_byte"]].count("\n") == 2


def test_a_truth_that_fails_after_an_operator_method_returned_is_the_callers_error(p):
    """`!=` through op == reads the truth of the method's result once its
    frame is gone: a failing read is raised where the `!=` stands."""
    class NoTruth:
        def __bool__(self):
            raise ValueError("no truth")
    p.set_global("odd", NoTruth())
    source = """
    struct B { x
     op ==(self, o) => { odd } }
    caught = (a, b) => { try { a != b } except { e: ValueError => { "caught " + str(e) } } }
    check = () => { B(1) != B(2) }
    [caught(B(1), B(2)), caught(B(1), 3)]
    """
    assert p.execute(source) == ["caught no truth", "caught no truth"]
    assert failure(p, source + "check()") == "ValueError: no truth"
    assert p.get_last_error_context()["call_stack"] == ["check"]


# exit() from a nested call ends the run with its code once the finally
# blocks of the frame that called it have run: no handler, `except Exception`
# included, and no caller's finally block sees it.
EXITS = [
    ("plain", """
     f = () => { exit(4) }
     g = () => { r = f(); r }
     try { g() } except { e: Exception => { log.append("swallowed") } }
     log.append("after")
     """, 4, []),
    ("finally in the exiting frame", """
     f = () => { try { exit(3) } finally { log.append("f finally") } }
     g = () => { try { r = f(); r } finally { log.append("g finally") } }
     try { g() } except { e: Exception => { log.append("swallowed") } }
     """, 3, ["f finally"]),
    ("except and finally in the exiting frame", """
     f = () => {
       try { exit(5) } except { e: Exception => { log.append("caught in f") } } finally { log.append("f finally") }
     }
     r = f()
     log.append("after")
     """, 5, ["f finally"]),
]


@pytest.mark.parametrize("source, code, log", [pytest.param(s, c, l, id=n) for n, s, c, l in EXITS])
def test_exit_from_a_nested_call_ends_the_run(p, source, code, log):
    assert failure(p, "log = []\n" + source) == f"exit({code})"
    assert p.get_global("log") == log
    assert p.get_last_error_context() is None

