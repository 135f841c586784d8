# An item read into a slot in a loop (`b = xs[i]`) over the handle the slot
# held: lists and strings of a list or a tuple, the slot's list itself read
# into it (`b = b[0]`), a handle that another name holds too (it keeps its
# object), a number over a handle and a handle over a number, a dict in
# the list's place, and an index past the end.
walk = (xs, n) => {
  seen = []
  b = xs
  keep = b
  for i in range(n) {
    b = xs[i % len(xs)]
    seen.append(b)
  }
  [seen, keep == xs]
}
dig = (nested) => {
  b = nested
  for _ in range(3) { b = b[0] }
  b
}
out = [walk([[1], "s", 2.5, [2], 7], 6), walk(tuple("a", [3]), 3), dig([[["deep"]]]), walk({0: "z"}, 2)]
bad = (xs) => {
  b = xs
  for i in range(3) { b = xs[i] }
  b
}
try { bad([[1], [2]]) } except { e: RuntimeError => { out.append(str(e)) } }
out
# expect: [[[[1], 's', 2.5, [2], 7, [1]], True], [['a', [3], 'a'], True], 'deep', [['z', 'z'], True], 'IndexError: list index out of range']
