# Block slots: a function's block and a loop body's block start with nil
# slots (nothing to save) and must leave them nil when they end, on every
# call of a reused frame and on every iteration.
g = (n) => {
  out = []
  for i in range(n) {
    for j in range(2) { out.append(i * 10 + j) }
  }
  out
}
h = (n) => {
  r = 0
  t = -1
  for i in range(n) {
    seen = t
    t = i
    r = r + t
    out = [seen]
  }
  [r, out]
}
rec = (n) => {
  left, right = [n, n + 1]
  if n == 0 { return left }
  rec(n - 1) + right
}
[g(2), g(3), h(3), h(1), rec(3), rec(3)]
# expect: [[0, 1, 10, 11], [0, 1, 10, 11, 20, 21], [3, None], [0, None], 9, 9]
