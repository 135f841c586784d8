"""A module of many one-line definitions: the whole pipeline (parse,
analysis, compile, run) grows linearly with the module.

The growth is bounded by the ratio of the processor time of two sizes, four
times apart: linear work takes about four times as long, quadratic work
sixteen times (before, a module of n functions cost n^2/2 closure patches
and copied the analysis tables at every function). The bound leaves room
for a busy machine; each size takes the best of three runs.
"""

import time

import pytest

import brisel._kiln as kiln


def module(n):
    lines = [f"f{i} = (x) => {{ if x > 0 {{ x + {i} }} else {{ f{i + 1}(1) }} }}" for i in range(n)]
    lines.append(f"f{n} = (x) => {{ x }}")
    lines.append(f"[f0(0), f{n - 1}(0), f{n // 2}(2)]")
    return "\n".join(lines)


def cost(n):
    source = module(n)
    best = None
    for _ in range(3):
        start = time.process_time()
        result = kiln.Pipeline().execute(source)
        spent = time.process_time() - start
        best = spent if best is None else min(best, spent)
    return result, best


def test_pipeline_grows_linearly_with_the_number_of_definitions():
    small_result, small = cost(500)
    large_result, large = cost(2000)
    assert small_result == [2, 1, 2 + 250]
    assert large_result == [2, 1, 2 + 1000]
    assert large < 8 * small, f"500 definitions: {small:.3f} s, 2000: {large:.3f} s"


# A function captures the bound slots of the frame it is made in, passing
# over runs of unbound ones (the later definitions of a module, a branch
# not taken): what each function then reads.
@pytest.mark.parametrize("source, expected", [
    # A bound slot after a run of unbound ones, in a function.
    ("m = () => {\n  if False { u1 = 1\n u2 = 2\n u3 = 3 }\n  v = 7\n  w = () => { v }\n  w()\n}\nm()", 7),
    # Bound, unbound and not yet bound slots around the one being defined.
    ("h = (n) => {\n  if n > 0 { x = n }\n  k = () => { [n, x] }\n  y = 3\n  k\n}\nh(2)()", [2, 2]),
    # At the top level, names bound out of their slot order by a loop, and
    # a definition before a name's first binding.
    ("fs = []\nfor i in [0, 1, 2] {\n  if i == 2 { fs.append(() => { [a, b, c] }) }\n"
     "  if i >= 1 { c = i }\n  if i == 0 { b = 20 }\n  a = 1\n}\n"
     "g = () => { [a, b, c, d] }\nd = 4\n[fs[0](), g()]", [[1, 20, 2], [1, 20, 2, 4]]),
])
def test_functions_see_the_names_bound_around_unbound_slots(source, expected):
    assert kiln.Pipeline().execute(source) == expected
