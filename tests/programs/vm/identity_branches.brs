# An identity test of a slot or of a slot's field against a constant that
# is no Python object, and the branch on it, in one step where the words
# allow: the same branches as one by one (a handle, a None, a bool, an Int
# in the slot or the field), and the same failures where the word is no
# struct with the field.
struct Node {
  val
  link
}
struct Flag {
  on
  count
}
walk = (head) => {
  n = 0
  p = head
  while p.link is not None {
    p = p.link
    n = n + 1
  }
  t = head
  while t is not None {
    if t.val is None { n = n + 100 }
    if t.val is True { n = n + 1000 }
    if t.val is not 3 { n = n + 10000 }
    t = t.link
  }
  n
}
chain = Node(1, Node(None, Node(True, Node(3, Node([3], None)))))
flags = (xs) => {
  out = []
  for x in xs {
    if x.on is False { out.append("off") } elif x.on is True { out.append("on") } else { out.append(x.on) }
    if x is None { out.append("none") }
  }
  out
}
tries = (f) => {
  try {
    f()
  } except {
    e: RuntimeError => { "failed" }
    e: AttributeError => { "failed" }
  }
}
link_is_none = (o) => { if o.link is None { "none" } else { "some" } }
[walk(chain), walk(Node(0, None)), flags([Flag(False, 0), Flag(True, 1), Flag([1], 2), Flag(None, 3)]),
 link_is_none(Node(1, None)), link_is_none(Node(1, chain)), tries(() => { link_is_none(Flag(1, 2)) }),
 tries(() => { link_is_none(5) })]
# expect: [41104, 10000, ['off', 'on', [1], None], 'none', 'some', 'failed', 'failed']
