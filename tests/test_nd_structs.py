"""Structs built inside an ND element: the element's VM works on a fork of
the program's registry and constructs through the program's type objects
as the top level does (the same instances, the same errors), so a chain of
n nodes holds n instances; in thread mode the objects of instances that
come back from a pool thread leave the program's registry sound."""

import subprocess
import sys

import pytest

import brisel._kiln as kiln

BUILD = """
struct Node { v; next }
build = (n) => {
  c = None
  for i in range(n) { c = Node(i, c) }
  held = live()
  s = 0
  k = c
  while k != None { s = s + k.v
    k = k.next }
  [held, s, c.v]
}
"""


COUNTS = """
import sys
import brisel._kiln as kiln

def live_structs():
    return kiln._debug_live_counts()[4]

p = kiln.Pipeline()
p.globals()
p.set_nd_mode(sys.argv[1])
p.set_global("live", live_structs)
p.execute(BUILD)
base = live_structs()
for n in (100, 400):
    [(held, total, head)] = p.execute(f"[{n}].[~> build]")
    print(held - base, total, head)
del p
print(live_structs())
"""


@pytest.mark.parametrize("mode", ["sequential", "thread", "process"])
def test_an_elements_chain_holds_one_instance_per_node(mode):
    # A process of its own: the count of live instances is process-wide, and
    # what a pool thread drops may be released after the broadcast.
    script = "BUILD = " + repr(BUILD) + "\n" + COUNTS
    run = subprocess.run([sys.executable, "-c", script, mode], capture_output=True, text=True, timeout=120)
    # Each node is one instance of the element's registry: not a copy of
    # the chain made at every construction (which held n * (n + 1) / 2).
    assert (run.returncode, run.stdout.split("\n")) == (0, ["100 4950 99", "400 79800 399", "0", ""]), run.stderr


THREAD_TEARDOWN = """
import brisel._kiln as kiln
p = kiln.Pipeline()
p.globals()
p.set_nd_mode("thread")
print(p.execute('''
struct Node { v; next }
build = (n) => { c = None; for i in range(n) { c = Node(i, c) }; c.v }
[20000, 3].[~> build]
'''))
del p
print("dropped")
"""


def test_a_thread_mode_chain_leaves_the_registry_sound_when_the_program_goes():
    # The objects made on a pool thread move to the program's registry with
    # their instances; each must release its slot there when it goes, or the
    # registry's teardown reads objects already freed.
    run = subprocess.run([sys.executable, "-c", THREAD_TEARDOWN], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.split("\n")[:2]) == (0, ["[19999, 2]", "dropped"]), run.stderr


@pytest.mark.parametrize("mode", ["sequential", "thread"])
@pytest.mark.parametrize("call", ["Node(x)", "Node(x, 1, 2)", "Node(x, nxt=1)", "Node(next=x, v=2).next"])
def test_an_element_constructs_as_the_top_level_does(mode, call):
    def outcome(source):
        p = kiln.Pipeline()
        p.globals()
        p.set_nd_mode(mode)
        try:
            return ("ok", p.execute(source))
        except RuntimeError as e:
            return ("error", str(e).splitlines()[0])

    define = f"struct Node {{ v; next }}\nf = (x) => {{ {call} }}\n"
    kind, top = outcome(define + "f(1)")
    kind_nd, element = outcome(define + "[1].[~> f]")
    if kind == "ok":
        assert (kind_nd, element) == ("ok", [top])
    else:
        # The element's failure names the same error.
        assert kind_nd == "error" and top.split(": ", 1)[-1] in element, (top, element)


SHARING = "struct P { x }\nstruct Q { a\n b }\ng = P(0)\n"


# Process mode's results come back frozen, where a value reached twice is
# stored twice: its workers' results share nothing.
@pytest.mark.parametrize("mode", ["sequential", "thread"])
@pytest.mark.parametrize("source", [
    # One instance twice in an element's result, the lockless road's and
    # the ordinary one's (an instance shared is no tree: it leaves).
    "mk = (s) => { p = P(s)\n Q(p, Q(p, 1)) }\nrs = [1, 2].[~> mk]\n[rs[0].a is rs[0].b.a, rs[1].a is rs[1].b.a]",
    "mk = (s) => { p = P(s)\n [p, p] }\nrs = [1].[~> mk]\n[rs[0][0] is rs[0][1], rs[0][0] is rs[0][0]]",
    # A module name's instance in every result, and an element that is one.
    "mk = (s) => { Q(g, s) }\nrs = [1, 2].[~> mk]\n[rs[0].a is rs[1].a, rs[0].a is g]",
    "mk = (s) => { s }\nrs = [g, g].[~> mk]\n[rs[0] is rs[1], rs[1] is g]",
])
def test_results_share_their_instances_as_a_direct_call_does(mode, source):
    p = kiln.Pipeline()
    p.globals()
    p.set_nd_mode(mode)
    assert p.execute(SHARING + source) == [True, True]
