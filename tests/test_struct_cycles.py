"""Struct instances that reach each other are reclaimed while the program
runs, however the cycle closes: a field naming the other instance, a list or
a dict between them, a union value's payload, a Python object holding an
instance's object. Each program drops its graphs and asks, after
gc.collect(), how many instances and object-table slots are left over; the
run goes on and the graph it kept is intact."""

import gc

import pytest

import brisel._kiln as kiln

TYPES = """
struct Node {
  val
  other = None
}
struct Var {
  val
  cons
}
struct Con {
  vars
}
struct Holder {
  meta = None
}
union Chain {
  Link(head, tail)
  End
}
struct Keeper {
  chain = None
}
"""

CYCLES = {
    "struct-struct": "a = Node(i)\n    b = Node(i + 1, a)\n    a.other = b",
    "struct-list-struct": (
        "vs = []\n    for k in range(3) { vs.append(Var(k, [])) }\n"
        "    c = Con(vs)\n    for v in vs { v.cons.append(c) }"),
    "struct-dict": 'h = Holder()\n    h.meta = {"self": h, "n": i}',
    "struct-tuple": "h = Holder()\n    h.meta = tuple(i, [h])",
    "union-payload": "k = Keeper()\n    k.chain = Chain.Link(k, Chain.Link(i, Chain.End))",
    "python-object": "h = Holder()\n    h.meta = box(h)",
}


class Box:
    def __init__(self, held):
        self.held = held


def counts():
    gc.collect()
    slots, _, _, _, structs = kiln._debug_live_counts()
    return [slots, structs]


def counting_pipeline():
    # A pipeline whose programs read the live counts and wrap a value in a
    # Python object.
    p = kiln.Pipeline()
    p.set_global("counts", counts)
    p.set_global("box", Box)
    return p


@pytest.mark.parametrize("body", CYCLES.values(), ids=CYCLES.keys())
def test_dropped_cycles_are_reclaimed_during_the_run(body):
    p = counting_pipeline()
    source = TYPES + f"""
kept = Node(0)
kept.other = Node(1, kept)
make = () => {{
  for i in range(200) {{
    {body}
  }}
}}
make()
base = counts()
base = counts()  # counted while a list of counts is held, as `now` is
make()
make()
now = counts()
[now[0] - base[0], now[1] - base[1], kept.other.other.val]
"""
    assert p.execute(source) == [0, 0, 0]


def test_cycles_are_reclaimed_by_growth_without_a_collection_call():
    # Enough garbage to pass the registry's collection mark several times.
    # The live count is sampled without a collection of CPython's (which
    # would run the registry's too).
    p = kiln.Pipeline()
    p.set_global("live", lambda: kiln._debug_live_counts()[4])
    source = TYPES + """
most = 0
for i in range(100000) {
  a = Node(i)
  b = Node(i, a)
  a.other = b
  if i % 1000 == 0 { most = max(most, live()) }
}
most
"""
    gc.disable()
    try:
        most = p.execute(source)
    finally:
        gc.enable()
    assert most < 50000


def test_an_instance_reached_from_outside_stays_and_its_object_is_the_same():
    p = kiln.Pipeline()
    p.set_global("counts", counts)
    out = p.execute(TYPES + """
keep = []
for i in range(50) {
  a = Node(i)
  b = Node(i, a)
  a.other = b
  if i % 10 == 0 { keep.append(a) }
}
counts()
keep""")
    gc.collect()
    assert [n.other.other is n for n in out] == [True] * 5
    assert [n.other.val for n in out] == [0, 10, 20, 30, 40]
    # The same instance crosses as the same object; a write through it
    # reaches the instance.
    again = p.execute("keep")
    assert again[0] is out[0]
    out[1].val = 99
    assert p.execute("keep[1].val") == 99


# A face whose instance lives on is dropped without the general release;
# the instance's count and its record of the face must come out right
# however the face goes: alone with its list, inside the release of a list
# that frees others, or while Python code holds it.
FACE_DROPS = {
    "list-dropped": "xs = [n]\n    xs[0].val = xs[0].val + 1",
    "inside-another-release": "xs = [[n], [n, [n]]]\n    n.val = n.val + 1",
    "held-by-python": "b = box(n)\n    b.held.val = n.val + 1",
}


@pytest.mark.parametrize("body", FACE_DROPS.values(), ids=FACE_DROPS.keys())
def test_a_face_dropped_while_its_instance_lives_leaves_its_count_right(body):
    p = counting_pipeline()
    source = TYPES + f"""
run = () => {{
  n = Node(0)
  for i in range(300) {{
    {body}
  }}
  kept = [n]
  n.val == 300 and kept[0] is kept[0] and kept[0].val == 300
}}
base = counts()
base = counts()
ok = run()
now = counts()
[ok, now[0] - base[0], now[1] - base[1]]
"""
    assert p.execute(source) == [True, 0, 0]


def test_a_table_grown_by_a_peak_gathers_its_instances_again():
    # Three chains live at once grow the table to hold them all; after
    # them, rounds of one chain at a time are reclaimed by growth. The
    # instances left then sit at the table's start: every collection walks
    # the whole table, so a table that kept its peak's size would cost
    # every later collection that peak.
    p = kiln.Pipeline()
    source = TYPES + """
chain = (n) => {
  head = Node(0)
  tail = head
  for i in range(1, n) {
    c = Node(i)
    tail.other = c
    tail = c
  }
  tail.other = head
  head
}
peak = [chain(6000), chain(6000), chain(6000)]
peak = None
last = None
for r in range(30) { last = chain(1000) }
last.val
"""
    gc.disable()
    try:
        assert p.execute(source) == 0
        slots = [s[0] for s in p._debug_struct_slots()]
    finally:
        gc.enable()
    assert 1000 <= len(slots) <= 4000 and max(slots) < 8000
