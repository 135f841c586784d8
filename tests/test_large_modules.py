"""A module of many one-line definitions: the whole pipeline (parse,
analysis, compile, run) grows linearly with the module.

The growth is bounded by the ratio of the processor time of two sizes, four
times apart: linear work takes about four times as long, quadratic work
sixteen times (before, a module of n functions cost n^2/2 closure patches
and copied the analysis tables at every function). The bound leaves room
for a busy machine; each size takes the best of three runs.
"""

import time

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
