# Whole statements over a slot's list taken in one step by a loop: the swap
# through a slot (`t = xs[i]; xs[i] = xs[j]; xs[j] = t`), the copy from a
# shifted key (`xs[k] = ys[j + 1]`), the updates by a product (`xs[k] =
# xs[k] - x * y`, `+ x * ys[j]`), two items' difference or product (`d =
# xs[i] - ys[j]`) and a module's sqrt. Each on the items and
# operands it leaves to the general path: negative and out-of-range keys,
# floats, a NaN, big ints, strings, a float that other places hold too, lists
# shared between names, a tuple or a dict in the list's place, and another
# module under the same name.
math = import("math")
cmath = import("cmath")
swap = (xs, i, j) => {
  t = 0
  for _ in range(3) {
    t = xs[i]
    xs[i] = xs[j]
    xs[j] = t
  }
  [xs, t]
}
shift = (xs, k, ys, j) => {
  for _ in range(2) { xs[k] = ys[j + 1] }
  for _ in range(1) { xs[k - 1] = ys[j - 1] }
  xs
}
update = (xs, k, x, y) => {
  for _ in range(2) { xs[k] = xs[k] - x * y }
  xs
}
raise_by = (xs, x, y) => {
  for _ in range(2) { xs[1] = xs[1] + x * y }
  xs
}
grow = (xs, k, x) => {
  for _ in range(2) { xs[k] = xs[k] * (x + x) }
  xs
}
update_item = (xs, k, x, ys, j) => {
  for _ in range(2) { xs[k] = xs[k] + x * ys[j] }
  xs
}
diff = (xs, i, ys, j) => {
  d = 0
  for _ in range(2) { d = xs[i] - ys[j] }
  [d, xs[i] * ys[j]]
}
self_diff = (xs) => {
  for _ in range(1) { xs = xs[0] - xs[-1] }
  xs
}
root = (x) => {
  out = []
  for _ in range(2) { out.append(M.sqrt(x)) }
  out
}
alias = [1, 2, 3]
other = alias
shared = [0.5] * 3
halves = [2.0] * 2
twins = [0.5] * 2
out = [
  swap([0, 1, 2, 3], 0, 3), swap([0, 1, 2, 3], -1, 1), swap([5, 6], 1, 1), swap([0.5, 1.5], 0, 1),
  swap([2 ** 50, 7], 0, 1), swap(["a", 1], 0, 1), swap([300, 1], 1, 0), swap(alias, 0, 2), other,
  swap({0: 1, 1: 2}, 0, 1),
  shift([0, 0, 0], 1, [1, 2, 3], 1), shift([0, 0], -1, [1, 2.5, "s"], 0), shift([0, 0], 1, [1, 2 ** 60, 3], 0),
  update([1.5, 2.5], 0, 0.5, 2.0), update([1.5, 2.5], -1, 0.5, 2.0), update([3, 2.5], 0, 0.5, 2.0),
  update([1.5], 0, 2, 0.25), update([1.5], 0, 0.5, 2), update(shared, 1, 0.25, 1.0), shared,
  update(["s", 1.0], 1, 0.5, 0.5), update([1 / 3], 0, 0.1, 0.7),
  raise_by([1.5, 2.5], 0.5, 2.0), raise_by(twins, 0.25, 1.0), twins, raise_by([1, 2], 0.5, 2.0),
  raise_by([1.5, 2.5], 2, 3), raise_by([0.5, -0.0], -0.0, 1.0),
  grow(halves, 0, 1.5), halves, grow([1.5], 0, 2),
  update_item([1.5, 2.5], 1, 2.0, [0.25, 0.5], -1), update_item([1.5, 2.5], 0, 2.0, [1, 2], 0),
  update_item([0.5], 0, 2.0, ["s", 1.5], 1),
  diff([1.5, 2.5], 1, [0.25], -1), diff([3, 1.5], 0, [1, 2], 1), diff(tuple(1.5, 2.0), 1, [0.5], 0),
  diff([1.5], 0, tuple(0.5), 0), diff([2 ** 50], 0, [0.5], 0), self_diff([4.5, 0.5]),
  str(diff([float("nan")], 0, [1.5], 0)),
]
try { swap([1, 2], 0, 2) } except { e: RuntimeError => { out.append(str(e)) } }
try { swap([1, 2], -3, 0) } except { e: RuntimeError => { out.append(str(e)) } }
try { swap(tuple(1, 2), 0, 1) } except { e: RuntimeError => { out.append("tuple") } }
try { shift([0, 0], 0, [1, 2], 1) } except { e: RuntimeError => { out.append(str(e)) } }
try { shift([0], 3, [1, 2, 3], 0) } except { e: RuntimeError => { out.append(str(e)) } }
try { shift([0, 0], 1, [1, 2, 3], 0.5) } except { e: RuntimeError => { out.append("float key") } }
try { update([1.5], 1, 0.5, 2.0) } except { e: RuntimeError => { out.append(str(e)) } }
try { raise_by([1.5], 0.5, 2.0) } except { e: RuntimeError => { out.append(str(e)) } }
try { raise_by([0.5, "s"], 0.5, 2.0) } except { e: TypeError => { out.append("str + float") } }
try { update_item([1.5], 0, 2.0, [1.0], 4) } except { e: RuntimeError => { out.append(str(e)) } }
try { diff([1.5], 1, [2.5], 5) } except { e: RuntimeError => { out.append("first " + str(e)) } }
try { diff([1.5], 0, [2.5], 5) } except { e: RuntimeError => { out.append("second " + str(e)) } }
try { diff(["s"], 0, [2.5], 0) } except { e: TypeError => { out.append("str - float") } }
try { update(["s"], 0, 0.5, 2.0) } except { e: TypeError => { out.append("str - float") } }
M = math
out.append(root(2.25))
out.append(root(16))
M = cmath
out.append(root(-4.0))
M = math
try { root(-1.0) } except { e: ValueError => { out.append(str(e)) } }
out
# expect: [[[3, 1, 2, 0], 0], [[0, 3, 2, 1], 3], [[5, 6], 6], [[1.5, 0.5], 0.5], [[7, 1125899906842624], 1125899906842624], [[1, 'a'], 'a'], [[1, 300], 1], [[3, 2, 1], 1], [3, 2, 1], [{0: 2, 1: 1}, 1], [1, 3, 0], ['s', 2.5], [3, 1152921504606846976], [-0.5, 2.5], [1.5, 0.5], [1.0, 2.5], [0.5], [-0.5], [0.5, 0.0, 0.5], [0.5, 0.0, 0.5], ['s', 0.5], [0.1933333333333333], [1.5, 4.5], [0.5, 1.0], [0.5, 1.0], [1, 4.0], [1.5, 14.5], [0.5, -0.0], [18.0, 2.0], [18.0, 2.0], [24.0], [1.5, 4.5], [5.5, 2.5], [6.5], [2.25, 0.625], [1, 6], [1.5, 1.0], [1.0, 0.75], [1125899906842623.5, 562949953421312.0], 4.0, '[nan, nan]', 'IndexError: list index out of range', 'IndexError: list index out of range', 'tuple', 'IndexError: list index out of range', 'IndexError: list assignment index out of range', 'float key', 'IndexError: list index out of range', 'IndexError: list index out of range', 'str + float', 'IndexError: list index out of range', 'first IndexError: list index out of range', 'second IndexError: list index out of range', 'str - float', 'str - float', [1.5, 1.5], [4.0, 4.0], [2j, 2j], 'math domain error']
