# Number items of a slot's list stored in place by a loop: a store from a
# slot (`xs[k] = v`), a copy from another list or the same one (`xs[k] =
# ys[j]`), an update (`xs[k] = xs[k] - v`, `* v`) and a count's `- 1`.
# Negative and out-of-range indexes, ints past the shared small ones and
# past 47 bits, a float over a string and a string over a float, a float
# object that other places of the list hold too, an item that is not a
# number, and a tuple and a dict in the list's place.
store = (xs, k, v) => {
  for _ in range(2) { xs[k] = v }
  xs
}
copy = (xs, k, ys, j) => {
  for _ in range(2) { xs[k] = ys[j] }
  xs
}
copy_self = (xs, k, j) => {
  for _ in range(2) { xs[k] = xs[j] }
  xs
}
update = (xs, k, v) => {
  for _ in range(2) { xs[k] = xs[k] - v }
  xs
}
scale = (xs, k, v) => {
  for _ in range(2) { xs[k] = xs[k] * v }
  xs
}
countdown = (xs, k) => {
  for _ in range(2) { xs[k] = xs[k] - 1 }
  xs
}
shared = [0.5] * 3
halves = [1.0] * 2
out = [
  store([1.5, 2.5], 0, 9.0), store([1.5, 2.5], -1, 7), store([1.5, "s"], 1, 0.25), store([1.5, 2.5], 0, "t"),
  store([1, 2], 1, 300), store([1, 2], 0, 2 ** 50), store(shared, 1, 4.0), shared, store(dict(), 0, 1.5),
  copy([0.0, 0.0], 0, [1.5, 2.5], -1), copy([0.0], 0, ["s"], 0), copy([0, 0], 1, [1, 2 ** 60], 1),
  copy_self([1.5, "s", 3], 0, 2), copy_self([1.5, 2.5], -1, 0),
  update([1.5, 2], 0, 0.5), update([1.5, 2], -1, 1), update([2 ** 46], 0, 0 - 2 ** 46), update(halves, 0, 0.5),
  halves, countdown([5, 0], 0), countdown([0, -4], -1), countdown([1.5], 0),
  scale([3, 1.5], 0, 2), scale([2 ** 40], 0, 2 ** 10), scale(["ab"], 0, 2), scale({0: 1.5}, 0, 2.0)
]
try { store([1.0], 1, 2.0) } except { e: RuntimeError => { out.append(str(e)) } }
try { store([1.0], -2, 2.0) } except { e: RuntimeError => { out.append(str(e)) } }
try { copy([0.0], 0, [1.0], 5) } except { e: RuntimeError => { out.append(str(e)) } }
try { update([1.0], 3, 1.0) } except { e: RuntimeError => { out.append(str(e)) } }
try { update(["a"], 0, 1.0) } except { e: TypeError => { out.append("str - float") } }
try { store(tuple(1.0, 2.0), 0, 3.0) } except { e: RuntimeError => { out.append("tuple") } }
out
# expect: [[9.0, 2.5], [1.5, 7], [1.5, 0.25], ['t', 2.5], [1, 300], [1125899906842624, 2], [0.5, 4.0, 0.5], [0.5, 4.0, 0.5], {0: 1.5}, [2.5, 0.0], ['s'], [0, 1152921504606846976], [3, 's', 3], [1.5, 1.5], [0.5, 2], [1.5, 0], [211106232532992], [0.0, 1.0], [0.0, 1.0], [3, 0], [0, -6], [-0.5], [12, 1.5], [1152921504606846976], ['abababab'], {0: 6.0}, 'IndexError: list assignment index out of range', 'IndexError: list assignment index out of range', 'IndexError: list index out of range', 'IndexError: list index out of range', 'str - float', 'tuple']
