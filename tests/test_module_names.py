"""Module names stored at the top level: the pipeline's globals (what Python,
closures called from Python and the next run read) always show the value the
program stored last, however the stores and the reads interleave."""
import pytest

import brisel._kiln as kiln


def traced(p):
    """Python callables the programs call mid-loop: `peek()` records the
    module name `x` as the globals show it, `poke(v)` stores `x` there,
    `call(f)` calls a function value from Python (a VM of its own, which
    reads the module's names through the same globals)."""
    g = p.globals()
    seen = []
    g["peek"] = lambda: seen.append(g["x"]) or len(seen)
    g["poke"] = lambda v: g.__setitem__("x", v)
    g["call"] = lambda fn: fn()
    return seen


@pytest.mark.parametrize("src, result, seen, x", [
    ("x = 0\nfor i in range(5) { x = x + i\n peek() }\n0", 0, [0, 1, 3, 6, 10], 10),
    ("x = 'a'\nfor i in range(3) { x = x + 'b'\n peek() }\nx", "abbb", ["ab", "abb", "abbb"], "abbb"),
    # a float kept in a slot and stored in a while loop, as mandelbrot does
    ("x = 0.5\nn = 0\nwhile n < 3 { x = x * 2.0\n n = n + 1\n peek() }\nx", 4.0, [1.0, 2.0, 4.0], 4.0),
    # the globals' own write comes after the program's last store
    ("x = 1\nfor i in range(3) { x = x + 1\n poke(100) }\nx", 4, [], 100),
    ("x = 1\nf = () => { x }\nfor i in range(3) { x = i * 10 }\ncall(f)", 20, [], 20),
    ("x = 0\ng = () => { x = 5 }\nfor i in range(3) { x = x + 1\n g() }\nx", 3, [], 3),
    ("x = 0\nf = () => { x * 2 }\nt = 0\nfor i in range(4) { x = i\n t = t + f() }\nt", 12, [], 3),
    ("struct P { v }\nx = P(1)\nfor i in range(3) { x = i\n peek() }\nx = P(7)\nx.v", 7, [0, 1, 2], None),
], ids=["int", "str", "float-while", "python-write", "closure-from-python", "function-local", "function-read",
        "struct-between"])
def test_globals_follow_the_top_level_stores(src, result, seen, x):
    p = kiln.Pipeline()
    got = traced(p)
    assert p.execute(src) == result
    assert got == seen
    if x is not None:
        assert p.get_global("x") == x


def test_names_carry_over_to_the_next_run_and_after_errors():
    p = kiln.Pipeline()
    with pytest.raises(RuntimeError, match="NameError: name 'missing' is not defined"):
        p.execute("x = 0\nfor i in range(4) { x = x + 1 }\nmissing")
    assert p.get_global("x") == 4
    assert p.execute("x = x + 1\nfor i in range(3) { x = x * 10 }\nx") == 5000
    d = {}
    p.export_globals(d)
    assert d["x"] == 5000
    assert p.execute("try { for i in range(4) { x = i\n if i == 2 { raise ValueError('v') } } } "
                     "except { e: ValueError => { x = x * 100 } }\nx") == 200
    assert p.globals()["x"] == 200


def test_a_loop_variable_survives_calls_after_an_earlier_run_bound_its_name():
    # The earlier run's `i` is in the globals the return into the module
    # frame reads back; the loop's own turns must not lose to it.
    p = kiln.Pipeline()
    p.execute("i = 5")
    assert p.execute("t = []\nf = () => { 1 }\nfor i in range(3) { f()\n t.append(i) }\nt") == [0, 1, 2]
