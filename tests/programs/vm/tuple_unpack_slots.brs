# `a, b = t` from a slot holding an exact tuple stores its items straight
# into the target slots: handles, numbers and None alike, a target that is
# the source slot itself, a target named twice (the last item wins), the
# slots' old handles dropped. A list, a tuple of another length and a tuple
# holding an object of another kind take the general unpacking.
struct P { x }
walk = (node) => {
  left, right = node
  if left is None { return 1 }
  1 + walk(left) + walk(right)
}
shapes = () => {
  t = tuple("s", tuple(1, 2.5), None)
  a, b, c = t
  p, q = b
  t, u = tuple(t, "u")
  v, v = tuple(1, 2)
  xs = [3, 4]
  m, n = xs
  st = tuple(P(9), "w")
  g, h = st
  short = tuple(1)
  caught = "none"
  try {
    y, z = short
  } except {
    e: Exception => { caught = "unpack failed" }
  }
  [a, p, q, c, len(t), u, v, m + n, g.x, h, caught]
}
leaf = tuple(None, None)
[walk(tuple(tuple(leaf, leaf), leaf)), shapes()]
# expect: [5, ['s', 1, 2.5, None, 3, 'u', 2, 7, 9, 'w', 'unpack failed']]
