# Item stores, list.append and dict.get whose receiver and operand are both
# handles give both up at once, and item reads and dict.get read a handle
# key with its container, under one lock of the table:
# a container read from another (its handle the last of its slot), a key
# that is the container itself (two words of one slot), a list appended to
# itself and tuple keys.
rows = [[0, 0]]
rows[0][1] = "x"
box = dict()
box["k"] = box.get("k", 0) + 1
nested = dict()
nested["inner"] = dict()
nested["inner"]["deep"] = "v"
pairs = dict()
pairs[tuple("a", 1)] = "t"
xs = [1]
caught = "none"
try {
  xs[xs] = 2
} except {
  e: RuntimeError => { caught = str(e) }
}
ys = [1]
ys.append(ys)
got = pairs.get(tuple("a", 1) + tuple())
[rows, box["k"], nested["inner"]["deep"], pairs[tuple("a", 1)], pairs.get(tuple("a", 1)), caught, xs, len(ys), ys[1] is ys, got]
# expect: [[[0, 'x']], 1, 'v', 't', 't', 'TypeError: list indices must be integers or slices, not list', [1], 2, True, 't']
