"""Function values made while a program runs go once nothing reaches them:
the running VM's function table and the closure scopes stay bounded however
many are made, cycles among closures (through their scopes, or through a
Python list) included, and a Pipeline that re-runs a program does not grow."""

import gc

import pytest

import brisel._kiln as kiln

PER_TURN = """
main = () => {
  s = 0
  for i in range(N) {
    f = (x) => { x + i }
    s = s + f(1)
    if i % 1000 == 0 { probe() }
  }
  s
}
main()
"""

# ev reaches od through the patch of its scope, od reaches ev through its
# capture: a cycle of two closures and their scopes per turn.
SCOPE_CYCLE = """
pair = (k) => {
  ev = (n) => { if n == 0 { k } else { od(n - 1) } }
  od = (n) => { if n == 0 { 0 - k } else { ev(n - 1) } }
  ev
}
main = () => {
  t = 0
  for i in range(N) {
    t = t + pair(i)(3)
    if i % 1000 == 0 { probe() }
  }
  t
}
main()
"""

# The closure captures the list that holds it (as a Python object).
LIST_CYCLE = """
main = () => {
  n = 0
  for i in range(N) {
    xs = []
    f = () => { xs }
    xs.append(f)
    n = n + len(f())
    if i % 1000 == 0 { probe() }
  }
  n
}
main()
"""

PIPELINE = """
map_list = (f, xs) => {
  out = []
  for x in xs { out.append(f(x)) }
  out
}
filter_list = (p, xs) => {
  out = []
  for x in xs { if p(x) { out.append(x) } }
  out
}
reduce_list = (f, acc, xs) => {
  for x in xs { acc = f(acc, x) }
  acc
}
main = () => {
  xs = []
  for k in range(10) { xs.append(k) }
  t = 0
  for r in range(N) {
    ys = map_list((x) => { x * r % 7 }, xs)
    zs = filter_list((y) => { y % 2 == 0 }, ys)
    t = t + reduce_list((a, b) => { a + b }, 0, zs)
    if r % 500 == 0 { probe() }
  }
  t
}
main()
"""


def probed_run(source, n):
    """Runs `source` with N = n; each probe() of the program collects
    Python's cycles and records the function counts there and then."""
    seen = []

    def probe():
        gc.collect()
        seen.append((kiln._debug_function_counts(), kiln._debug_live_counts()[0]))

    p = kiln.Pipeline()
    p.set_global("probe", probe)
    result = p.execute(source.replace("N", str(n)))
    return result, seen


@pytest.mark.parametrize("source, n, result", [
    (PER_TURN, 20000, sum(range(1, 20001))),
    (SCOPE_CYCLE, 20000, -sum(range(20000))),
    (LIST_CYCLE, 20000, 20000),
    (PIPELINE, 5000, None),
], ids=["per-turn", "scope-cycle", "list-cycle", "map-filter-reduce"])
def test_functions_made_in_a_loop_go_while_the_run_goes_on(source, n, result):
    got, seen = probed_run(source, n)
    if result is not None:
        assert got == result
    used = [counts[0] for counts, _ in seen]
    length = [counts[1] for counts, _ in seen]
    scopes = [counts[2] for counts, _ in seen]
    slots = [s for _, s in seen]
    # Every probe after the first few sees what the last ones saw: the table,
    # the scopes and the object table's slots do not grow with the turns.
    assert max(used) < 2000 and max(length) < 2000, seen[-3:]
    assert max(scopes[3:]) <= max(scopes[:4]) + 2000, seen[-3:]
    assert max(slots[3:]) <= max(slots[:4]) + 100, seen[-3:]


def test_the_same_program_run_again_on_one_pipeline_does_not_grow():
    source = """
f = (n) => {
  s = 0
  for i in range(n) { s = s + i }
  s
}
x = f(10)
probe()
"""
    seen = []
    p = kiln.Pipeline()
    p.set_global("probe", lambda: seen.append(kiln._debug_function_counts()))
    for _ in range(3000):
        p.execute(source)
    assert p.execute("x") == 45
    assert max(length for _, length, _ in seen) < 1000


# A closure capturing the list that holds it, while the program's names still
# reach both: the collector sees the list's one reference through the
# closure's scope, not the names'. It must take neither for garbage.
LIVE_CYCLE = """
main = () => {
  n = 0
  for i in range(600) {
    xs = [i]
    f = () => { xs }
    xs.append(f)
    collect()
    n = n + len(f())
  }
  n
}
main()
"""

# Hundreds of such pairs held by a Python list alone (so a collection of the
# function table finds no word for them).
PYTHON_HELD_PAIRS = """
keep = []
main = () => {
  for i in range(600) {
    xs = [i]
    f = () => { xs }
    xs.append(f)
    keep.append(xs)
  }
}
main()
"""

# Then one taken back into a name and the list let go: the name holds the
# pair the collector cannot see.
RENAMED_CYCLE = PYTHON_HELD_PAIRS + """held = keep[0][1]
keep.clear()
collect()
[len(held()), held()[0]]
"""


@pytest.mark.parametrize("source, result", [(LIVE_CYCLE, 1200), (RENAMED_CYCLE, [2, 0])],
                         ids=["named-by-locals", "named-again"])
def test_a_cycle_through_a_closure_that_a_name_reaches_is_not_collected(source, result):
    p = kiln.Pipeline()
    p.set_global("collect", gc.collect)
    assert p.execute(source) == result


def test_cycles_through_closures_that_only_python_holds_go_at_a_full_collection():
    # The pipeline owns its function table and the function objects show
    # their scopes: each captured list is to be visited once, by one of them,
    # or a full collection finds every such list reachable. The lists' slots
    # go with the entries, at the table's next collection.
    p = kiln.Pipeline()
    p.execute(PYTHON_HELD_PAIRS)
    gc.collect()
    before = kiln._debug_live_counts()[0]
    p.execute("keep.clear()")
    gc.collect()
    p.execute("more = () => { for i in range(600) { g = () => { i } } }\nmore()")
    assert before - kiln._debug_live_counts()[0] >= 500


def test_a_function_python_keeps_outlives_the_collections():
    # The object Python holds keeps its entry: handed back to the program it
    # is the same function, however many collections ran meanwhile.
    kept = []
    p = kiln.Pipeline()
    p.set_global("keep", kept.append)
    got = p.execute("""
main = () => {
  for i in range(5000) {
    f = (x) => { x + i }
    if i == 7 { keep(f) }
  }
  0
}
main()
""")
    assert got == 0 and kept[0](1) == 8
    p.set_global("g", kept[0])
    assert p.execute("[g(2), g is g]") == [9, True]


def test_a_union_declared_on_every_run_does_not_grow():
    # Each run declares the union anew: the variants' types of the run before
    # go once nothing reaches them, as a re-declared struct's do.
    # (The run's value, the instance, crosses to Python with its type's shape.)
    source = "union Shape {\n  Circle(r: int)\n  Empty\n}\nx = Shape.Circle(2)\n"
    p = kiln.Pipeline()
    for _ in range(50):
        p.execute(source)
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(300):
        assert p.execute(source).r == 2
    gc.collect()
    assert len(gc.get_objects()) - before < 50


def test_a_dropped_list_of_closures_goes_before_another_as_long_is_made():
    # Each round's closures live together in a list that goes at the
    # round's end: the next round takes their entries again instead of
    # growing the table to twice their number before a collection.
    got, seen = probed_run("""
fill = (n, r) => {
  fs = []
  for i in range(n) { fs.append((x) => { x + i + r }) }
  fs[n - 1](1)
}
main = () => {
  t = 0
  for r in range(4) {
    t = t + fill(20000, r)
    probe()
  }
  t
}
main()
""", 0)
    assert got == sum(20000 + r for r in range(4))
    length = [counts[1] for counts, _ in seen]
    scopes = [counts[2] for counts, _ in seen]
    assert max(length) < 24000, seen
    assert max(scopes) < 24000 + scopes[0] - 20000, seen


def test_only_function_values_that_could_join_a_cycle_are_tracked():
    # CPython's collector follows a function value only where its scope
    # holds a Python object, or its code makes functions (whose scopes sit
    # below its own); one over numbers and functions alone never leads back
    # to itself, and still runs and compares as before.
    fs = kiln.Pipeline().execute("""
make = (k) => {
  xs = [k]
  over_numbers = (x) => { x + k }
  over_a_list = (x) => { xs[0] + x }
  maker = (x) => { (y) => { x + y + k } }
  over_functions = (x) => { over_numbers(x) * 2 }
  [over_numbers, over_a_list, maker, over_functions, over_numbers]
}
make(3)
""")
    assert [gc.is_tracked(f) for f in fs[:4]] == [False, True, True, False]
    assert [fs[0](1), fs[1](1), fs[2](1)(1), fs[3](1)] == [4, 4, 5, 8]
    assert fs[4] is fs[0]


def test_closures_a_python_list_alone_holds_leave_the_table():
    # Closures over numbers that only a list holds keep what a call needs in
    # their objects: the table stays short while the list holds thousands,
    # and each read back is its own function again, the same object and the
    # same word at every read. One whose scope names a function keeps its
    # entry (that word is the table's to reach).
    got, seen = probed_run("""
main = () => {
  fs = []
  for i in range(20000) { fs.append((x) => { x + i }) }
  inc = (x) => { x + 1 }
  fs.append((x) => { inc(x) * 2 })
  probe()
  a = fs[5]
  probe()
  [fs[5] is a, a(1), fs[19999](1), fs[20000](1), fs]
}
main()
""", 0)
    same, a_result, last, with_function, fs = got
    assert [same, a_result, last, with_function] == [True, 6, 20000, 4]
    assert max(counts[1] for counts, _ in seen) < 2000, seen
    assert fs[5] is fs[5] and fs[5](2) == 7
