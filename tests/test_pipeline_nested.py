"""A pipeline run nested inside another pipeline's run (Python code that the
outer program called executes a second pipeline): the functions and enums
of the inner run are handed over, so that what the inner run leaves means
the same in the outer program."""

import pytest

import brisel._kiln as kiln

MODULE = """
enum Color { Red; Green }
add = (a, b) => { a + b }
inc = (x) => { add(x, 1) }
twice = (f, x) => { f(f(x)) }
green = Color.Green
"""


@pytest.fixture
def outer():
    return kiln.Pipeline()


def test_function_returned_by_a_kept_inner_pipeline(outer):
    inner = kiln.Pipeline()
    outer.set_global("make", lambda: inner.execute("f = (x) => { x + 1 }\nf"))
    assert outer.execute("g = make()\ng(41)") == 42
    # the outer program has functions of its own at the inner ones' indexes
    assert outer.execute("h = (y) => { y * 100 }\ng = make()\n[g(41), h(1)]") == [42, 100]


def test_inner_globals_read_in_the_outer_run(outer):
    inner = kiln.Pipeline()

    def load():
        inner.execute(MODULE)
        g = inner.globals()
        return [g["add"], g["inc"], g["twice"], g["green"]]

    outer.set_global("load", load)
    result = outer.execute("""
enum Shade { Light; Dark }
h = (y) => { y * 100 }
m = load()
[m[0](1, 2), m[1](5), m[2](m[1], 5), h(1), m[3], m[3] == Shade.Dark]
""")
    assert result[:4] == [3, 6, 7, 100]
    # the variant's symbol was renumbered into the outer table, not read as
    # the outer enum's variant of the same number
    assert repr(result[4]) == "Color.Green" and result[5] is False


def test_a_top_level_run_hands_nothing_over(outer):
    outer.execute("f = (x) => { x * 2 }")
    other = kiln.Pipeline()
    assert other.execute("g = (x) => { x + 3 }\ng(1)") == 4
    assert outer.execute("f(5)") == 10
