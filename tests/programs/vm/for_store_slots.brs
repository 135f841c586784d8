# The head of a `for` loop over a list or tuple stores each item into the
# loop's slot in one step: the slot's last handle gives its table slot to
# the item, a handle still held elsewhere keeps its own, a struct or an Int
# in the slot is dropped as a store drops it; the variable outside the
# loop is given back after it, and a list that shrinks ends it with
# IndexError.
struct Box { v: int }
walk = (items) => {
  seen = []
  prev = None
  w = Box(7)
  for w in items {
    seen.append(w)
    if len(seen) % 2 == 0 { prev = w }
  }
  [seen, prev, w.v]
}
shrink = () => {
  xs = ["a", "b", "c"]
  got = []
  try {
    for x in xs {
      got.append(x)
      xs.pop()
    }
  } except {
    e: IndexError => { got.append("IndexError") }
  }
  got
}
[walk(["a", "b", "c", "d", "e"]), walk(tuple("x", 1, [2], "y")), walk([]), shrink()]
# expect: [[['a', 'b', 'c', 'd', 'e'], 'd', 7], [['x', 1, [2], 'y'], 'y', 7], [[], None, 7], ['a', 'b', 'IndexError']]
