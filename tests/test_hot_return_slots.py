"""What a return of a frame entered by the hot loop's call gives up, and
when: the objects its slots alone held go at the return, in slot order,
for a frame of one slot (released without the walk over the slots) as for
a frame of several, at every depth of a recursion and past the frames kept
for reuse."""
import pytest

import brisel._kiln as kiln


class Node:
    """A Python object that notes its name in `log` when it is dropped, and
    makes the next one down a chain."""

    def __init__(self, log, name, depth=0):
        self.log, self.name, self.depth = log, name, depth

    def child(self):
        return Node(self.log, f"{self.name[0]}{self.depth - 1}", self.depth - 1)

    def __del__(self):
        self.log.append(self.name)


def pipeline():
    p = kiln.Pipeline()
    log = []
    p.set_global("node", lambda name, depth=0: Node(log, name, depth))
    p.set_global("mark", lambda text: log.append(text))
    return p, log


@pytest.mark.parametrize(
    "body, order",
    [
        # One slot: each argument goes at its call's return, before the mark.
        ("one(node('a'))\nmark('|')\none(node('b'))\nmark('|')", ["a", "|", "b", "|"]),
        # One slot returned (LocalReturn): the caller holds it until dropped.
        ("x = same(node('a'))\nmark('|')\nx = 0\nmark('|')", ["|", "a", "|"]),
        # Several slots, released in their order, a shared one kept.
        ("three(node('a'), kept, node('c'))\nmark('|')", ["a", "c", "|"]),
        # A recursion of one-slot frames: the deepest frame's object first.
        ("down(node('d3', 3))\nmark('|')", ["d0", "d1", "d2", "d3", "|"]),
    ],
)
def test_a_return_drops_what_its_slots_alone_held_at_once(body, order):
    p, log = pipeline()
    p.execute("kept = node('k')\none = (o) => { 0 }\nsame = (o) => { return o }\n"
              "three = (a, b, c) => { 0 }\n"
              "down = (o) => {\n  if o.depth < 1 { return 0 }\n  down(o.child()) + 0\n}")
    # Inside a function, so that the calls are the hot loop's.
    p.execute("run = () => {\n  " + body.replace("\n", "\n  ") + "\n  0\n}")
    for _ in range(2):  # again through the frames the first run kept
        log.clear()
        assert p.execute("run()") == 0
        assert log == order
    assert p.execute("kept").name == "k"


def test_a_recursion_past_the_kept_frames_drops_in_order():
    p, log = pipeline()
    p.execute("down = (o) => {\n  if o.depth < 1 { return 0 }\n  down(o.child()) + 0\n}\n"
              "run = (n) => {\n  down(node('d' + str(n), n))\n  mark('|')\n  0\n}")
    for n in (10, 200, 30):  # beyond the 64 spare frames, then within them
        log.clear()
        assert p.execute(f"run({n})") == 0
        assert log == [f"d{i}" for i in range(n + 1)] + ["|"]


def test_struct_and_number_slots_of_one_slot_frames():
    # A struct handle is a counted word other than an object: it goes by
    # the struct layer's release; numbers and nil need no release.
    p = kiln.Pipeline()
    source = """
struct P { x }
f = (v) => { 0 }
g = (n) => { if n < 1 { return P(n) }; g(n - 1) }
run = () => {
  t = 0
  for i in range(50) { t = t + f(P(i)) + f(i) + f(1.5) + f(None) + g(3).x }
  t
}
run()
"""
    assert p.execute(source) == 0
