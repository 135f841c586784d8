"""Pairs the interpreter builds and drops (`tuple(a, b)`, trees of them) are
kept for reuse and tracked by the collector only where they can be part of a
cycle: no program may tell a reused pair from a new one, the collector must
never see a kept one, and what a dropped pair held goes when it goes."""

import gc
import weakref

import pytest
from drop_log import noting_pipeline

kiln = pytest.importorskip("brisel._kiln")

TREES = """
make = (depth) => {
  if depth == 0 { return tuple(None, None) }
  depth = depth - 1
  tuple(make(depth), make(depth))
}
check = (node) => {
  left, right = node
  if left is None { return 1 }
  1 + check(left) + check(right)
}
"""


def test_trees_of_reused_pairs_are_new_values_and_hidden_from_the_collector():
    p = kiln.Pipeline()
    p.execute(TREES)
    # Each round drops a tree whose pairs the next one reuses.
    total = p.execute("t = 0\nfor _ in range(40) { t = t + check(make(7)) }\nt")
    assert total == 40 * 255
    assert p.execute("a = make(2)\nb = make(2)\ntuple(a == b, a is b)") == (True, False)
    assert p.execute("a") == (((None, None), (None, None)), ((None, None), (None, None)))
    p.execute("a = None\nb = None\nx = make(6)\nx = None")
    # A kept pair (its items null) listed by the collector would crash here.
    for obj in gc.get_objects():
        if type(obj) is tuple:
            repr(obj)


class Item:
    pass


def test_a_pair_in_a_cycle_is_collected():
    p = kiln.Pipeline()
    item = Item()
    gone = weakref.ref(item)
    p.set_global("item", item)
    del item
    p.execute("f = () => {\n  l = [item]\n  t = tuple(l, l)\n  l.append(t)\n  None\n}\nf()\nitem = None")
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize(
    "tree, order",
    [
        ("tuple(tuple(noted('a'), None), tuple(noted('b'), None))", ["b", "a"]),
        # Deeper: the last item's whole subtree goes before the first item,
        # and the pairs held elsewhere (`kept`) stay with their items.
        (
            "tuple(tuple(noted('a'), noted('b')), tuple(noted('c'), tuple(noted('d'), noted('e'))))",
            ["e", "d", "c", "b", "a"],
        ),
        ("tuple(tuple(noted('a'), kept), tuple(kept, noted('b')))", ["b", "a"]),
    ],
)
def test_a_dropped_pair_drops_its_items_last_first(tree, order):
    p, log = noting_pipeline(kiln)
    p.execute("kept = tuple(tuple(noted('k'), None), None)")
    p.execute(f"f = () => {{\n  t = {tree}\n  None\n}}")
    p.execute("f()")
    assert log == order
    # Again, through pairs the first call left for reuse.
    log.clear()
    p.execute("f()")
    assert log == order
    assert p.execute("kept")[0][0].name == "k"


def test_a_return_drops_the_objects_it_frees_in_slot_order_among_shared_ones():
    # The slots' objects that others hold too (`kept`, and a pair's item) are
    # counted down in the pass; each one the return frees goes in its slot's
    # turn, a pair with the items it alone held.
    p, log = noting_pipeline(kiln)
    p.execute("kept = noted('k')\ng = (a, b, c, d, e, f) => { 1 }")
    for _ in range(2):
        log.clear()
        assert p.execute("g(kept, noted('a'), kept, tuple(noted('b'), kept), tuple(kept, kept), noted('c'))") == 1
        assert log == ["a", "b", "c"]
    assert p.execute("kept").name == "k"


@pytest.mark.parametrize(
    "items, tracked",
    [
        ("None, None", False),
        ("make(1), make(2)", False),
        ('"a", "b"', False),
        ("l, l", True),
        # An item that is a tracked pair makes its parent tracked too.
        ("tuple(l, l), make(1)", True),
        ("make(1), tuple(l, l)", True),
    ],
)
def test_a_built_pair_is_tracked_only_where_it_can_be_in_a_cycle(items, tracked):
    p = kiln.Pipeline()
    p.execute(TREES)
    # A tree dropped by a function's return first, so that the build below
    # reuses its kept pairs.
    p.execute("drop = () => {\n  x = make(6)\n  None\n}\ndrop()\nl = [1]")
    p.execute(f"f = () => {{ tuple({items}) }}")
    assert gc.is_tracked(p.execute("f()")) is tracked


@pytest.mark.parametrize(
    "items, expected",
    [
        ("None, None", (None, None)),
        # Other constants take the loads one by one.
        ("1, 2", (1, 2)),
        ("None, 'a'", (None, "a")),
        ("'a', None", ("a", None)),
    ],
)
def test_a_pair_of_constants_is_a_new_pair_of_them(items, expected):
    p = kiln.Pipeline()
    p.execute(TREES)
    p.execute(f"f = () => {{ tuple({items}) }}\ng = () => {{\n  a = f()\n  b = f()\n  tuple(a == b, a is b)\n}}")
    for _ in range(3):
        assert p.execute("f()") == expected
        assert p.execute("g()") == (True, False)
        # Built again from the pairs a dropped tree left for reuse.
        assert p.execute("check(make(3))") == 15
