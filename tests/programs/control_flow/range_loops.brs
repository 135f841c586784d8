# Range loops at module level and in a function: the values the loops
# leave, a descending range, and a loop followed by more code in its block;
# in a function, nested ascending and descending loops, empty ones, break
# and continue, a loop long enough to cross interrupt polls, and a loop
# variable that held a list before the loop (dropped by the first store,
# given back after the loop).
x = 0
for i in range(3) { x = i }
total = 0
for k in range(10, 0, -3) { total = total + k }
inner = () => {
  s = 0
  for j in range(4) { s = s + j }
  t = s * 10
  for j in range(2) { t = t + 1 }
  t
}
nested = () => {
  out = []
  for a in range(3) {
    for b in range(6, a, -2) {
      if b == 4 { continue }
      out.append(a * 10 + b)
    }
    for e in range(0) { out.append(-1) }
    for e in range(5, 5, -1) { out.append(-2) }
  }
  n = 0
  for i in range(200000) {
    if i == 150001 { break }
    n = n + 1
  }
  out.append(n)
  out
}
held = () => {
  i = [1, 2]
  keep = i
  for i in range(2) { keep.append(i * 10) }
  [i, keep, i is keep]
}
[x, total, inner(), nested(), held()]
# expect: [2, 22, 62, [6, 2, 16, 12, 26, 150001], [[1, 2, 0, 10], [1, 2, 0, 10], True]]
