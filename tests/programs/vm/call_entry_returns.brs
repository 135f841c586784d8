# A call with exactly the callee's parameters enters it at once, its
# function block recorded by the call; a return of a slot's value and a
# return at a block's end leave the frame as the general return does. The
# results must not depend on which road a call or a return took.
pair = (a, b) => { [a, b] }
later = (a, b) => {
  if a > 100 { c = 1 }
  t = b
  t
}
with_default = (a, b = 5) => { a + b }
guarded = (log, x) => {
  y = [x]
  try {
    return y
  } finally {
    log.append("finally")
  }
  None
}
# A slot's value returned from a frame the call entered leaves with the
# frame's reference: a big integer, a list read from a list, their last
# holders the caller's.
early = (xs, k) => {
  big = k * 2 ** 60
  item = xs[k]
  if k % 2 == 0 { return big }
  return item
}
depth = (n) => {
  if n == 0 { return 0 }
  1 + depth(n - 1)
}
log = []
kept = pair([1], "s")
results = [later(1, [2]), later(200, 3), later(1, 4), with_default(1), with_default(1, 2)]
total = 0
for i in range(300) { total = total + len(guarded(log, i)) }
rows = []
for i in range(6) { rows.append([i]) }
got = []
for k in range(6) { got.append(early(rows, k)) }
got[1].append("kept")
[kept, results, total, len(log), depth(2000), pair(pair(1, 2), later(0, None)), got, rows[1]]
# expect: [[[1], 's'], [[2], 3, 4, 6, 3], 300, 300, 2000, [[1, 2], None], [0, [1, 'kept'], 2305843009213693952, [3], 4611686018427387904, [5]], [1, 'kept']]
