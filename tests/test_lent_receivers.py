"""A method called on a struct held in a slot runs with the slot's word as
its receiver, the caller's slot holding the count. Python code that runs
while such calls are open (a finalizer of an object a method drops, a
collection it starts, a Brisel function it calls back) and the errors that
leave them must find every instance whole: each noted object goes exactly
when its instance's last holder goes, and the counts come back even."""

import gc

import pytest

import brisel._kiln as kiln


class Noted:
    """Notes its name when dropped, and runs `on_drop` first (Python code
    inside whatever released it)."""

    def __init__(self, log, name, on_drop=None):
        self.log, self.name, self.on_drop = log, name, on_drop

    def __del__(self):
        if self.on_drop is not None:
            self.on_drop()
        self.log.append(self.name)


TYPES = """
struct Node {
  tag
  v: int
  next = None
  drop_tag(self, k) => {
    self.tag = None
    self.v + k
  }
  walk(self, k) => {
    if self.next is None { return self.drop_tag(k) }
    n = self.next
    n.walk(k) + self.v
  }
  fail_at(self, k) => {
    if self.v == k { return 1 // 0 }
    n = self.next
    n.fail_at(k)
  }
}
chain = (tags) => {
  x = None
  for i in range(len(tags)) { x = Node(tags[i], i, x) }
  x
}
"""

# What the finalizer of the tag a method drops does while the method, and
# the methods that called it on their slots, are still open.
ON_DROP = {
    "nothing": lambda p: None,
    "collect": lambda p: gc.collect(),
    "call-back": lambda held: held["probe"](held["keep"]),
    "call-back-failing": lambda held: _swallow(lambda: held["failing"](held["keep"])),
}


def _swallow(f):
    try:
        f()
    except Exception:
        pass


@pytest.mark.parametrize("on_drop", ON_DROP.values(), ids=ON_DROP.keys())
def test_python_code_inside_open_method_calls_sees_whole_instances(on_drop):
    p = kiln.Pipeline()
    log = []
    held = {}
    p.set_global("tag", lambda name: Noted(log, name, lambda: on_drop(held)))
    p.set_global("plain_tag", lambda name: Noted(log, name))
    p.execute(TYPES + """
keep = chain([plain_tag("k0"), plain_tag("k1"), plain_tag("k2")])
probe = (n) => { n.walk(0) }
failing = (n) => { n.fail_at(1) }
run = (names) => {
  c = chain([tag(names[0]), tag(names[1]), tag(names[2])])
  r = c.walk(10)
  [r, c.v, c.next.v, c.next.next.v]
}
""")
    held.update((name, p.execute(name)) for name in ("keep", "probe", "failing"))
    gc.collect()
    base = kiln._debug_live_counts()
    for turn in range(3):
        names = [f"{turn}a", f"{turn}b", f"{turn}c"]
        log.clear()
        # The deepest method drops the first tag; the chain's end holds it.
        assert p.execute(f"run({names!r})") == [13, 2, 1, 0]
        dropped = [n for n in log if not n.startswith("k")]
        assert sorted(dropped) == sorted(names)
        assert dropped[0] == names[0]
    # The kept chain lost only what probe's walks dropped; it is whole.
    assert p.execute("[keep.v, keep.next.v, keep.next.next.v]") == [2, 1, 0]
    gc.collect()
    assert kiln._debug_live_counts() == base


def test_an_error_through_open_method_calls_leaves_the_instances_whole():
    p = kiln.Pipeline()
    log = []
    p.set_global("tag", lambda name: Noted(log, name))
    p.execute(TYPES + """
c = chain([tag("a"), tag("b"), tag("c"), tag("d")])
caught = () => {
  n = c
  try {
    n.fail_at(1)
  } except {
    e: ZeroDivisionError => { -1 }
  }
}
""")
    gc.collect()
    base = kiln._debug_live_counts()
    for _ in range(3):
        assert p.execute("caught()") == -1
        with pytest.raises(Exception, match="division"):
            p.execute("go = () => {\n  n = c\n  n.fail_at(0)\n}\ngo()")
    assert log == []
    assert p.execute("[c.v, c.next.v, c.next.next.v, c.next.next.next.v]") == [3, 2, 1, 0]
    gc.collect()
    assert kiln._debug_live_counts() == base
    p.execute("c = None")
    assert sorted(log) == ["a", "b", "c", "d"]


def test_a_collection_at_the_poll_inside_open_method_calls_keeps_their_receivers():
    # Garbage cycles made inside methods on slots pass the registry's
    # collection mark, so that collections run at polls while those calls
    # (and their receivers, lent from the callers' slots) are open.
    p = kiln.Pipeline()
    log = []
    p.set_global("tag", lambda name: Noted(log, name))
    p.execute(TYPES + """
struct Churner {
  tag
  made: int
  churn(self, n) => {
    for i in range(n) {
      a = Node(None, i)
      a.next = a
    }
    self.made = self.made + n
    self.made
  }
  outer(self, c) => { c.churn(30000) + self.made }
}
run = () => {
  a = Churner(tag("a"), 0)
  b = Churner(tag("b"), 0)
  r = a.outer(b) + b.outer(a)
  [r, a.made, b.made]
}
""")
    gc.collect()
    base = kiln._debug_live_counts()
    for turn in range(2):
        assert p.execute("run()") == [90000, 30000, 30000]
        assert sorted(log) == sorted(["a", "b"] * (turn + 1))
    gc.collect()
    assert kiln._debug_live_counts() == base
