# Range loops at module level and in a function: the values the loops
# leave, a descending range, and a loop followed by more code in its block.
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
[x, total, inner()]
# expect: [2, 22, 62]
