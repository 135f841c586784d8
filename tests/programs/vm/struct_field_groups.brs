# Field stores on a slot or on a field of a slot, of a slot, a constant or
# a slot's field, and reads of a field of a field, each in one step where
# the words are struct instances with those fields: the same stores and
# reads as one by one, the old value dropped, and the same failures where
# they are not.
struct Cell {
  value
  next
}
struct Pair {
  left
  right
}
struct Other {
  pad
  value
}
step = (c, p, v, n) => {
  out = []
  for i in range(n) {
    c.value = v
    p.left = c
    c.next = p.right
    p.left.value = i
    p.right.value = c.value
    p.right.next = None
    out.append(p.left.value + p.right.value)
    v = p.right.value
  }
  out
}
c = Cell(0, None)
p = Pair(None, Cell(1, None))
r1 = step(c, p, 5, 4)
# The old value that only the field held goes with the store.
box = Pair(Cell(7, None), None)
held = box.left
box.left = Cell(8, None)
r2 = [held.value, box.left.value]
# Two types at one site: the fields lie in other places.
reads = (xs) => {
  out = []
  for x in xs { out.append(x.left.value) }
  out
}
r3 = reads([Pair(Cell(1, None), None), Pair(Other(0, 2), None), Pair(Cell(3, None), None)])
# Where the words do not fit, the pieces run one by one and fail as before.
# (The executors word a failed store apart; a read alike.)
tries = (f) => {
  try {
    f()
  } except {
    e: RuntimeError => { str(e) }
    e: AttributeError => { str(e) }
  }
}
fails = (f) => {
  try {
    f()
  } except {
    e: RuntimeError => { "failed" }
    e: AttributeError => { "failed" }
    e: TypeError => { "failed" }
  }
}
frozen = Cell(1, None)
d = dict()
d[frozen] = 1
set_value = (o, v) => {
  o.value = v
  o.value
}
set_inner = (o, v) => {
  o.left.value = v
  o.left.value
}
r4 = [fails(() => { set_value(Pair(1, 2), 3) }), fails(() => { set_inner(Pair(Pair(1, 2), 3), 4) }),
      fails(() => { set_inner(Pair(frozen, 0), 5) }), tries(() => { reads([Pair(Pair(1, 2), 0)]) }),
      set_value(Other(1, 2), 9), set_inner(Pair(Other(0, 1), 0), 6)]
# A field stepped by an Int constant: Ints in place, anything else (a
# float, a sum past the small Ints, a str) as one by one.
struct Counter {
  n
  m
}
bump = (c, k) => {
  for i in range(k) {
    c.n = c.n + 1
    c.m = c.m - 2
  }
  [c.n, c.m]
}
big = Counter(70368744177660, -70368744177660)
r5 = [bump(Counter(0, 0), 5), bump(Counter(1.5, 0.25), 2), bump(big, 5),
      fails(() => { bump(Counter("a", 0), 1) })]
[r1, r2, r3, r4, r5]
# expect: [[0, 2, 4, 6], [7, 8], [1, 2, 3], ['failed', 'failed', 'failed', "'Pair' has no attribute 'value'", 9, 6], [[5, -10], [3.5, -3.75], [70368744177665, -70368744177670], 'failed']]
