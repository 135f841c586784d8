# Conditions joined by `and` and `or` (a loop's head, an `if`), whose
# short-circuit jumps the hot form sends straight where their chain goes
# and whose last ToBool branches with its jump: each way out of each
# condition taken, chains of three and mixed ones, operands that are ints,
# floats, nil, strs and lists (non-empty ones: true on every road), and the
# same conditions kept as values.
scan = (probs, r, cap) => {
  i = 0
  while i < cap - 1 and probs[i] < r { i = i + 1 }
  i
}
sort_of = (a, b, c) => {
  out = []
  if a and b and c { out.append("all") }
  if a or b or c { out.append("any") }
  if a and b or c { out.append("ab|c") }
  if a or b and c { out.append("a|bc") }
  if not a and (b or c) { out.append("!a&(b|c)") }
  out
}
count_down = (n, stop) => {
  steps = 0
  while n > 0 and not (n == stop or n % 7 == 0) {
    n = n - 1
    steps = steps + 1
  }
  [n, steps]
}
probs = [0.25, 0.5, 0.75, 1.0]
found = []
for r in [0.1, 0.3, 0.6, 0.9, 2.0] { found.append(scan(probs, r, len(probs))) }
kinds = []
for t in [[1, 2, 3], [0, 2, 3], [1, 0, 0], [None, 0.0, 0], ["x", [1], 2.5], [0.0, None, [0]]] {
  kinds.append(sort_of(t[0], t[1], t[2]))
}
values = [1 and 2, 0 or 0.0, None or "s", 3 < 4 and 5 > 6, 1 > 2 or 2 > 1]
[found, kinds, count_down(20, 3), count_down(5, 9), values]
# expect: [[0, 1, 2, 3, 3], [['all', 'any', 'ab|c', 'a|bc'], ['any', 'ab|c', 'a|bc', '!a&(b|c)'], ['any', 'a|bc'], [], ['all', 'any', 'ab|c', 'a|bc'], ['any', 'ab|c', '!a&(b|c)']], [14, 6], [0, 5], [True, False, True, False, True]]
