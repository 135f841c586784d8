"""Tuples and lists that programs build, unpack and loop over: the error
texts of unpacking, and the object table left as the program found it (every
handle a program made is given back, on the failing paths too)."""

import sys

import pytest

import brisel._kiln as kiln


def in_function(body):
    """`body` as the body of a function that is called: its code runs on the
    hot loop, the top level on the general one."""
    lines = "\n".join("  " + line for line in body.split("\n"))
    return f"f = () => {{\n{lines}\n}}\nf()"


UNPACK_ERRORS = [
    ("a, b = tuple(1, 2, 3)", "Cannot unpack 3 values into 2 variables"),
    ("a, b, c = [1, 2]", "Cannot unpack 2 values into 3 variables"),
    ("a, b = None", "TypeError: Cannot unpack non-iterable NoneType"),
    # The iterator fails at its third item, after two were converted.
    ("a, b, c = map((x) => { 1 // x }, [1, 1, 0])",
     "RuntimeError: ZeroDivisionError: integer division or modulo by zero"),
]


def error_line(source):
    with pytest.raises(RuntimeError) as e:
        kiln.Pipeline().execute(source)
    return str(e.value).split("\n", 1)[0]


@pytest.mark.parametrize("source, expected", UNPACK_ERRORS)
def test_unpack_error_text(source, expected):
    assert error_line(source) == expected
    assert error_line(in_function(source + "\na")) == expected


# Each function makes and drops tuples and lists of `held` (a Python list
# the test watches) and of other objects with handles; the failing ones stop
# after some items were converted.
BALANCED = [
    ("t = tuple(held, [1], tuple(held, None))\n"
     "a, b, c = t\n"
     "d, e = c\n"
     "u = tuple(a, a, b, d, \"s\" * 2)\n"
     "for x in [u, t, a] { w, *rest = [x, x, held] }\n"
     "len(u)", 5),
    ("a, b = tuple(held, held, [3])", "Cannot unpack 3 values into 2 variables"),
    ("a, b, c = map((x) => { [held] * (2 // x) }, [1, 2, 0])",
     "RuntimeError: ZeroDivisionError: integer division or modulo by zero"),
    ("a, b = [held, \"y\" * 3, held]", "Cannot unpack 3 values into 2 variables"),
    # Item reads and writes and dict.get / list.append with handle keys and
    # values, the key's handle the last of its object or not.
    ("d = dict()\n"
     "k = \"k\" * 2\n"
     "d[k] = held\n"
     "d[\"j\" * 2] = tuple(held, d.get(k), d.get(\"zz\", held))\n"
     "xs = [held, d.get(k, held)]\n"
     "xs.append(d[\"j\" * 2])\n"
     "xs[0] = d[k]\n"
     "n = 0\n"
     "for v in xs { n = n + len(v) }\n"
     "n", 3),
    # The same read from slots and constants in place, in a loop: the
    # handles of the slots are neither copied nor dropped, whatever answers.
    ("d = dict()\n"
     "k = \"k\" * 2\n"
     "m = \"m\" * 2\n"
     "h = held\n"
     "d[k] = h\n"
     "d[m] = 5\n"
     "xs = [h, \"ab\"]\n"
     "t = tuple(h, k)\n"
     "n = 0\n"
     "for i in range(3) {\n"
     "  j = i % 2\n"
     "  a = d.get(k)\n"
     "  b = d.get(m, 0)\n"
     "  c = d.get(\"zz\", h)\n"
     "  e = xs[j]\n"
     "  g = t[1]\n"
     "  xs.append(h)\n"
     "  n = n + len(a) + b + len(c) + len(e) + len(g)\n"
     "}\n"
     "n", 23),
    ("d = dict()\nk = \"m\" * 2\nh = held\nd[k] = h\nd[h]", "TypeError: unhashable type: 'list'"),
    ("d = dict()\nh = held\nd.get(h, 0)", "TypeError: unhashable type: 'list'"),
    ("d = dict()\nk = \"m\" * 2\nh = held\nd[\"k\" * 2] = h\nd[k]", "KeyError: 'mm'"),
    ("d = dict()\nd.get(held, held)", "TypeError: unhashable type: 'list'"),
    ("d = dict()\nd[held] = held", "TypeError: unhashable type: 'list'"),
    ("d = dict()\nd[\"k\" * 2] = held\nd[\"m\" * 2]", "KeyError: 'mm'"),
    ("xs = [held]\nxs[3] = held", "IndexError: list assignment index out of range"),
    # A returning frame's slots mixing handles with other counted words (a
    # big integer between them, the same object twice): each goes once.
    ("g = (x) => {\n"
     "  t = tuple(held, x)\n"
     "  big = 2 ** 80 + x\n"
     "  s = \"a\" * 3\n"
     "  u = t\n"
     "  h = held\n"
     "  len(t) + len(s) + len(u) + len(h)\n"
     "}\n"
     "n = 0\n"
     "for i in range(4) { n = n + g(i) }\n"
     "n", 28),
]


@pytest.mark.parametrize("body, outcome", BALANCED)
def test_calls_give_back_every_reference(body, outcome):
    held = []
    pipeline = kiln.Pipeline()
    pipeline.set_global("held", held)
    pipeline.execute(in_function(body).rsplit("\n", 1)[0])  # the definition alone

    def call():
        try:
            return pipeline.execute("f()")
        except RuntimeError as e:
            return str(e).split("\n", 1)[0]

    assert call() == outcome
    before = kiln._debug_live_counts(), sys.getrefcount(held)
    for _ in range(3):
        call()
    assert (kiln._debug_live_counts(), sys.getrefcount(held)) == before


class Watch:
    def __init__(self, name, log):
        self.name, self.log = name, log

    def __del__(self):
        self.log.append(("del", self.name))


@pytest.mark.parametrize("loop", ["for w in xs { step(w) }", "for i in range(3) {\n  w = xs[i]\n  step(w)\n}"])
def test_a_loop_name_lets_go_of_each_item_when_it_takes_the_next(loop):
    # The list lets go of each item as the loop reaches it, so the loop's
    # name holds the item's last reference: the item goes when the name
    # takes the next one, as in Python; the last goes with the frame.
    def python(xs, step):
        for w in xs:
            step(w)

    logs = []
    for runner in (python, None):
        log = []
        xs = [Watch(c, log) for c in "abc"]

        def step(w, xs=xs, log=log):
            log.append(("step", w.name))
            xs[xs.index(w)] = None

        if runner:
            runner(xs, step)
        else:
            pipeline = kiln.Pipeline()
            pipeline.set_global("xs", xs)
            pipeline.set_global("step", step)
            pipeline.execute(in_function(loop + "\n0"))
        del xs, step
        logs.append(log)
    assert logs[1] == logs[0] == [("step", "a"), ("del", "a"), ("step", "b"), ("del", "b"), ("step", "c"),
                                  ("del", "c")]


def test_a_loop_name_whose_item_another_name_keeps():
    # `prev = w` shares the name's handle: the next item takes another one.
    source = in_function('out = []\nprev = "-"\nfor w in words {\n  out.append(prev + w)\n  prev = w\n}\nout')
    pipeline = kiln.Pipeline()
    pipeline.set_global("words", ["a", "b", "c", "d"])
    assert pipeline.execute(source) == ["-a", "ab", "bc", "cd"]
    before = kiln._debug_live_counts()
    assert pipeline.execute("f()") == ["-a", "ab", "bc", "cd"]
    assert kiln._debug_live_counts() == before
