# Small int items moved between lists in a loop (`xs[k] = ys[j]`,
# `xs[k] = ys[j + 1]`) and list counters (`c[r] = c[r] - 1`): over items
# that are no small ints (a float, a string, a list only this list holds,
# a big int), at negative keys, from and into a list another name holds,
# with results past the small ints, and each edge's error.
copy = (xs, k, ys, j) => {
  for _ in range(2) { xs[k] = ys[j] }
  xs
}
shift = (xs, ys) => {
  for i in range(len(xs)) { xs[i] = ys[i + 1] }
  xs
}
count_down = (c, r, n) => {
  for _ in range(n) { c[r] = c[r] - 1 }
  c
}
count_up = (c, r, n) => {
  for _ in range(n) { c[r] = c[r] + 1 }
  c
}
alias = [1, 2, 3]
other = alias
out = [
  copy([1.5, 0], 0, [7, 8], 1), copy(["s", 0], -2, [7, 8], -1), copy([[1], 0], 0, [256, -5], 0),
  copy([2 ** 50], 0, [-5], 0), copy([0, 0], 1, [300, 1], 0), copy([0, 0], 0, [0.5, 1], 0),
  copy([0, 0], 1, ["t", 1], 0), copy(alias, 0, [9], 0), other, copy([0], 0, tuple(4, 5), 1),
  shift([0, 0, 0], [1, 2, "x", 4]), shift([9, 9], [1, 2 ** 60, 3]), shift([[0], "s"], [1, -5, 256]),
  count_down([3, 2, 1], 1, 2), count_down([0, 0], -1, 7), count_up([255, 0], 0, 3),
  count_down([1.5, 0], 0, 2), count_down([2 ** 50], 0, 2), count_up(other, 2, 1), alias,
  count_down({0: 4}, 0, 3),
]
try { copy([0], 1, [1], 0) } except { e: RuntimeError => { out.append(str(e)) } }
try { copy([0], 0, [1], -2) } except { e: RuntimeError => { out.append(str(e)) } }
try { copy(tuple(0), 0, [1], 0) } except { e: RuntimeError => { out.append("tuple store") } }
try { shift([0, 0], [1, 2]) } except { e: RuntimeError => { out.append(str(e)) } }
try { count_down([1], 1, 1) } except { e: RuntimeError => { out.append(str(e)) } }
try { count_down(["s"], 0, 1) } except { e: TypeError => { out.append("str - int") } }
out
# expect: [[8, 0], [8, 0], [256, 0], [-5], [0, 300], [0.5, 0], [0, 't'], [9, 2, 4], [9, 2, 4], [5], [2, 'x', 4], [1152921504606846976, 3], [-5, 256], [3, 0, 1], [0, -7], [258, 0], [-0.5, 0], [1125899906842622], [9, 2, 4], [9, 2, 4], {0: 1}, 'IndexError: list assignment index out of range', 'IndexError: list index out of range', 'tuple store', 'IndexError: list index out of range', 'IndexError: list index out of range', 'str - int']
