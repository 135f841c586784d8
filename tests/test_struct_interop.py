"""Struct instances as they reach Python: a cycle through their fields and a
long chain of them convert without exhausting the native stack, and the
BriselStruct operators keep the VM's reflected-operator rule."""

import pytest

import brisel._kiln as kiln
from drop_log import noting_pipeline

NODE = "struct Node { name; other = None }\n"


def test_a_cycle_converts_to_objects_that_refer_to_each_other():
    b = kiln.Pipeline().execute(NODE + 'a = Node("a")\nb = Node("b", a)\na.other = b\nb')
    assert b.other.name == "a" and b.other.other is b
    assert repr(b) == "Node(name='b', other=Node(name='a', other=...))"
    # An instance that is its own field.
    me = kiln.Pipeline().execute(NODE + 'x = Node("x")\nx.other = x\nx')
    assert me.other is me and repr(me) == "Node(name='x', other=...)"


def test_a_long_chain_converts_without_recursion():
    head = kiln.Pipeline().execute(
        NODE + "n = None\nfor i in range(100000) { n = Node(i, n) }\nn")
    steps = 0
    while head is not None:
        head = head.other
        steps += 1
    assert steps == 100000


OPERATORS = """
struct P {
  v
  op +(self, o) => { self.v + o }
  op -(self, o) => { self.v - o }
}
P(10)
"""


def test_reflected_operators_only_for_commutative_ones():
    p = kiln.Pipeline().execute(OPERATORS)
    assert p - 5 == 5 and p + 5 == 15 and 5 + p == 15
    with pytest.raises(TypeError):
        5 - p


CYCLE = "struct Node { v: int\n next }\nn = Node(1, None)\nn.next = Node(2, n)\nn"


def test_a_cycle_from_another_pipeline_converts_back():
    # Another pipeline's objects are rebuilt as instances of this one: the
    # cycle must close on the instance already made.
    graph = kiln.Pipeline().execute(CYCLE)
    b = kiln.Pipeline()
    walk = b.execute("struct Node { v: int\n next }\n(x) => { [x.v, x.next.v, x.next.next.v, x.next.next == x] }")
    assert walk(graph) == [1, 2, 1, True]
    b.set_global("g", graph)
    assert b.execute("g.next.next.next.v") == 2


def test_a_long_chain_crosses_back_and_is_dropped():
    chain = kiln.Pipeline().execute(
        "struct Node { v: int\n next }\nc = None\nfor i in range(300000) { c = Node(i, c) }\nc")
    b = kiln.Pipeline()
    first = b.execute("struct Node { v: int\n next }\n(x) => { x.next.v }")
    assert first(chain) == 299998
    del chain, first  # the objects are freed in a loop, not by recursion


def test_a_union_cons_list_is_built_and_walked_in_linear_time():
    import time

    def run(n):
        src = ("union L { Cons(h, t)\n Nil }\nxs = L.Nil\n"
               f"for i in range({n}) {{ xs = L.Cons(i, xs) }}\n"
               "count = 0\nl = xs\nwhile l != L.Nil { count = count + 1\n l = l.t }\n[count, xs.h]")
        start = time.perf_counter()
        assert kiln.Pipeline().execute(src) == [n, n - 1]
        return time.perf_counter() - start

    # Copying the tail at every cell took 23 s for 8,000 cells.
    assert run(20000) < 5.0


@pytest.mark.parametrize(
    "call, order",
    [
        # Only struct handles in the method's slots: each dies as its slot is
        # given up, in slot order.
        ("B(noted('a')).m(B(noted('b')))", ["a", "b"]),
        ("B(noted('a')).m(B(noted('b')), B(noted('c')))", ["a", "b", "c"]),
        # Handles the caller still holds only lose a count, before and after
        # one that dies; the caller's own goes when it returns.
        ("k = B(noted('k'))\n  k.m(B(noted('b')), k)", ["b", "k"]),
        # An object handle among them takes the object table's road; the
        # order still follows the slots.
        ("B(noted('a')).m(noted('b'))", ["a", "b"]),
        ("B(noted('a')).m(noted('b'), B(noted('c')))", ["a", "b", "c"]),
        # A function whose first slots are object handles: they go under one
        # lock, the struct handle behind them and the handle after it in turn.
        ("g(noted('a'), noted('b'), B(noted('c')), noted('d'))", ["a", "b", "c", "d"]),
        ("g(noted('a'), B(noted('b')), B(noted('c')), noted('d'))", ["a", "b", "c", "d"]),
        # More handles than one pass under the lock takes, a struct among them.
        (
            "h(" + ", ".join(f"B(noted('{i}'))" if i == 12 else f"noted('{i}')" for i in range(20)) + ")",
            [str(i) for i in range(20)],
        ),
    ],
)
def test_a_returning_method_drops_its_slots_in_order(call, order):
    p, log = noting_pipeline(kiln)
    p.execute("struct B {\n  v\n  m(self, o, q = None) => { 1 }\n}\ng = (a, b, c, d) => { 1 }\n"
              "h = (" + ", ".join(f"a{i}" for i in range(20)) + ") => { 1 }\nf = () => { " + call + " }")
    for _ in range(2):
        log.clear()
        assert p.execute("f()") == 1
        assert log == order


@pytest.mark.parametrize(
    "args, order",
    [
        # A tail call gives up the caller's slots before the callee runs, in
        # slot order: struct handles alone, and with an object handle after
        # one (its table's road from there on).
        ("B(noted('a')), B(noted('b'))", ["a", "b", "g"]),
        ("B(noted('a')), noted('b')", ["a", "b", "g"]),
        ("noted('a'), B(noted('b'))", ["a", "b", "g"]),
    ],
)
def test_a_tail_call_drops_the_callers_slots_in_order(args, order):
    p, log = noting_pipeline(kiln)
    p.set_global("log", log)
    p.execute(
        "struct B {\n  v\n}\n"
        "g = (z) => { log.append('g')\n z }\n"
        "t = (x, y) => { g(2) }\n"
        "f = () => { t(" + args + ") }"
    )
    for _ in range(2):
        log.clear()
        assert p.execute("f()") == 2
        assert log == order


class Holder:
    pass


SHARED = """
struct P {
  v
  other = None
  twice(self) => { self.v * 2 }
  @static unit() => { P(1) }
}
make = () => {
  out = []
  for i in range(50) { out.append(P(i)) }
  out
}
make()
"""


@pytest.mark.parametrize("drop_pipeline", [False, True], ids=["pipeline-kept", "pipeline-dropped"])
def test_cycles_through_objects_that_share_their_type_are_collected(drop_pipeline):
    import gc
    import weakref
    p = kiln.Pipeline()
    objs = p.execute(SHARED)
    assert [o.twice() for o in objs[:3]] == [0, 2, 4] and objs[7].unit().v == 1
    refs = []
    for o in objs:  # every object in a cycle of its own through Python
        h = Holder()
        h.s, o.other = o, h
        refs.append(weakref.ref(h))
    keep = objs[0]
    keep.other = None
    del objs, o, h
    if drop_pipeline:
        del p
    gc.collect()
    assert all(r() is None for r in refs)
    assert keep.twice() == 0 and "twice" in dir(keep) and repr(keep) == "P(v=0, other=None)"


def test_objects_of_a_redeclared_type_keep_the_tables_they_were_made_with():
    import gc
    p = kiln.Pipeline()
    old = p.execute("struct V { x\n m(self) => { self.x + 100 } }\n[V(1), V(2)]")
    new = p.execute("struct V { a\n b\n m(self) => { self.a * self.b }\n n(self) => { 0 } }\n[V(3, 4), V(5, 6)]")
    gc.collect()
    assert [o.m() for o in old + new] == [101, 102, 12, 30]
    assert [dir(o) for o in (old[0], new[0])] == [["m", "x"], ["a", "b", "m", "n"]]
    with pytest.raises(AttributeError, match="'V' has no attribute 'n'"):
        old[1].n
    with pytest.raises(AttributeError, match="'V' has no field 'x'"):
        new[1].x = 1
    del p
    gc.collect()
    assert repr(old[1]) == "V(x=2)" and repr(new[1]) == "V(a=5, b=6)"


@pytest.mark.parametrize("source, check", [
    # Fields that convert alone: the object is made with them at once.
    ("struct W { a\n b\n c\n d\n e\n f }\nW(1, 2.5, 'x', None, True, 10**30)",
     lambda w: repr(w) == "W(a=1, b=2.5, c='x', d=None, e=True, f=1000000000000000000000000000000)"),
    # Fields that lead further: one instance met twice is one object, and a
    # closure in a field sees the same instance.
    ("struct L { a\n b }\nstruct T { x\n y }\ns = L(1, 2)\nT(s, s)", lambda t: t.x is t.y and t.x.b == 2),
    ("struct F { f\n g }\nx = F(None, 1)\nx.f = () => { x.g }\nx", lambda x: x.f() == 1 and x.g == 1),
    # More fields than the direct path takes.
    ("struct N { a\n b\n c\n d\n e\n f\n g\n h\n i }\nN(1, 2, 3, 4, 5, 6, 7, 8, 9)",
     lambda n: [n.a, n.i] == [1, 9] and repr(n).endswith("h=8, i=9)")),
], ids=["alone", "shared-struct", "closure", "nine-fields"])
def test_struct_objects_made_directly_or_through_the_work_list_agree(source, check):
    assert check(kiln.Pipeline().execute(source))


def test_a_hashed_struct_made_directly_refuses_writes():
    h = kiln.Pipeline().execute("struct H { a }\nh = H(1)\nd = dict()\nd[h] = 1\nh")
    with pytest.raises(TypeError, match="after it has been hashed"):
        h.a = 2


def test_objects_made_by_calling_the_type_from_python_share_its_tables():
    import gc
    import weakref
    V = kiln.Pipeline().execute("struct V { x\n other = None\n m(self) => { self.x + 1 } }\nV")
    refs = []
    for i in range(20):
        o, h = V(i), Holder()
        h.s, o.other = o, h
        refs.append(weakref.ref(h))
    del o, h
    gc.collect()
    assert all(r() is None for r in refs)
    assert V(4).m() == 5 and dir(V(1)) == ["m", "other", "x"] and repr(V(2)) == "V(x=2, other=None)"


def test_a_face_shows_the_collector_its_fields_only_once_its_pipeline_is_gone():
    import gc
    src = NODE + 'x = Node(["held"])\nx.other = x\nx'
    p = kiln.Pipeline()
    face = p.execute(src)
    # A live face reads through its instance: no field value is its own.
    assert not gc.is_tracked(face) and ["held"] not in gc.get_referents(face)
    assert face.name == ["held"] and face.other is face
    del p
    gc.collect()
    # Left by its pipeline, it holds its values and joins the collector,
    # which then reclaims the cycle through its own field.
    assert gc.is_tracked(face) and ["held"] in gc.get_referents(face)
    assert face.other is face and face.name == ["held"]
    cls = type(face)
    del face
    gc.collect()
    assert not [o for o in gc.get_objects() if type(o) is cls and getattr(o, "name", None) == ["held"]]
