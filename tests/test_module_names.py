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
    # a function's store of the module name, read by the module after each call
    ("x = 1\ng = () => { x = x + 1 }\nr = []\nfor i in range(3) { g()\n r.append(x) }\nr", [2, 3, 4], [], 4),
    # the loop variable itself, stored with the range's step: seen by Python,
    # a function, globals(), after the body rebinds it, over a descending range
    ("x = 'keep'\nfor x in range(3) { peek() }\nx", "keep", [0, 1, 2], "keep"),
    ("f = () => { x }\nt = []\nfor x in range(4) { t.append(f()) }\nt", [0, 1, 2, 3], [], None),
    ("t = []\nfor x in range(3) { t.append(globals()['x']) }\nt", [0, 1, 2], [], None),
    ("for x in range(3) { peek()\n x = 'a' + str(x)\n peek() }\n0", 0, [0, "a0", 1, "a1", 2, "a2"], None),
    ("for x in range(5, 0, -2) { peek() }\n0", 0, [5, 3, 1], None),
    # a call's or an operator's result stored from the stack into the slot
    # and the entry: Python's write in the call comes before the store
    ("h = (a) => { a * 2 }\nx = 0\nfor i in range(3) { x = h(i)\n peek() }\nx", 4, [0, 2, 4], 4),
    ("x = ''\nfor i in range(3) { x = str(i) + x\n peek() }\nx", "210", ["0", "10", "210"], "210"),
    ("g = () => { poke(100)\n 5 }\nx = 0\nfor i in range(2) { x = g()\n peek() }\nx", 5, [5, 5], 5),
    ("x = 1\nfor i in range(4) { x = if i % 2 == 0 { str(i) } else { i * 10 }\n peek() }\nx", 30,
     ["0", 10, "2", 30], 30),
], ids=["int", "str", "float-while", "python-write", "closure-from-python", "function-local", "function-read",
        "struct-between", "function-write", "loop-variable", "loop-variable-function", "loop-variable-globals",
        "loop-variable-rebound", "loop-variable-descending", "call-result", "str-result", "python-write-in-call",
        "branch-result"])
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


NESTED_OPERATOR = """struct V {
  x
  op_add(self, o) => { V(self.x + o.x + off) }
}
off = 0
v = V(0)
w = V(1)
for j in range(1) {
  for i in range(3) {
    off = i * 100
    v = v + w
  }
}
v.x"""


@pytest.mark.parametrize("src, result, names", [
    # loops without calls inside one another: the scope takes the names
    # after each outer pass, and every exit (break included) sees them
    ("t = 0\nfor a in range(3) { for b in range(4) { t = t + a * b } }\nt", 18, {"t": 18}),
    ("hits = 0\nfor a in range(3) { n = 0\n while n < 10 { n = n + 1\n if n > a { break } }\n hits = hits + n }\n"
     "hits", 6, {"hits": 6, "n": 3}),
    # a struct's operator method, called from such a loop, reads the name
    # the pass stored, and its return keeps the loop's values
    (NESTED_OPERATOR, 303, {"off": 200}),
    # a handler's call reads what the loop stored before the error
    ("f = () => { t }\nr = 0\ntry { for a in range(3) { for b in range(3) { t = a * 10 + b\n if a == 1 { y = 1 / 0 } } } }"
     " except { e: ZeroDivisionError => { r = f() } }\nr", 10, {"t": 10, "r": 10}),
], ids=["nested-for", "while-break", "struct-operator", "handler-call"])
def test_names_of_loops_without_calls(src, result, names):
    p = kiln.Pipeline()
    assert p.execute(src) == result
    for name, value in names.items():
        assert p.get_global(name) == value


@pytest.mark.parametrize("src, names", [
    ("x = 0\nwhile x < 10 { x = x + 1\n if x == 5 { y = 1 / 0 } }", {"x": 5}),
    ("t = 0\nfor a in range(3) { for b in range(3) { t = t + 1\n if t == 5 { y = 1 / 0 } } }", {"t": 5}),
    ("for a in range(3) { s = a\n i = 0\n while i < 3 { i = i + 1\n if a == 1 { y = 1 / 0 } } }", {"s": 1, "i": 1}),
], ids=["while", "nested-for", "while-in-for"])
def test_an_error_in_a_loop_without_calls_leaves_the_names_it_stored(src, names):
    p = kiln.Pipeline()
    with pytest.raises(RuntimeError, match="ZeroDivisionError"):
        p.execute(src)
    for name, value in names.items():
        assert p.get_global(name) == value


def test_a_python_iterator_inside_a_loop_without_calls_sees_each_pass():
    # a generic `for` steps by calling Python, which may read the names: its
    # passes write them back even inside an outer loop that waits with its own
    p = kiln.Pipeline()
    g = p.globals()
    seen = []

    class Steps:
        def __init__(self):
            self.n = 0

        def __iter__(self):
            return self

        def __next__(self):
            if self.n == 3:
                raise StopIteration
            self.n += 1
            seen.append(g["x"])
            return self.n

    g["its"] = [Steps(), Steps()]
    assert p.execute("x = 0\nfor k in range(2) { for v in its[k] { x = v } }\nx") == 3
    assert seen == [0, 1, 2, 3, 1, 2]


@pytest.mark.parametrize("src, result", [
    # Python rebinds a builtin in the globals mid-loop: the module's loop
    # and a function's loop see it at the next read
    ("xs = [1, 2]\nout = []\nfor i in range(4) { out.append(len(xs))\n if i == 1 { swap() } }\nout", [2, 2, 99, 99]),
    ("f = () => { xs = [1, 2]\n out = []\n for i in range(4) { out.append(len(xs))\n if i == 1 { swap() } }\n out }\n"
     "f()", [2, 2, 99, 99]),
    # a name Python added last, read by a function while the module's loop
    # variable, bound before it, goes at the loop's end (the last entry
    # takes its place)
    ("f = () => { helper(1) }\nout = []\nfor k in range(2) { if k == 0 { add_helper() }\n out.append(f()) }\n"
     "out.append(f())\nout", [7, 7, 7]),
], ids=["module-loop", "function-loop", "entry-moved"])
def test_builtin_reads_follow_the_globals(src, result):
    p = kiln.Pipeline()
    g = p.globals()
    g["swap"] = lambda: g.__setitem__("len", lambda v: 99)
    g["add_helper"] = lambda: g.__setitem__("helper", lambda v: 7)
    assert p.execute(src) == result
