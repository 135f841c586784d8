# Int products and sums that pass the 47-bit immediates while a compiled
# loop runs: from i = 2^23 on, i * i does, and a trace that fails at once on
# every later turn gives the loop back to the interpreter; the results stay
# exact past 2^46 and past 2^63.
squares = (lo, hi) => {
  total = 0
  for i in range(lo, hi) {
    total = total + i * i % 7
  }
  total
}
edge = () => {
  x = 70368744177600
  steps = 0
  while steps < 300 {
    x = x + 1
    steps = steps + 1
  }
  x
}
grow = () => {
  v = 3
  for k in range(70) { v = v * 2 + 1 }
  v
}
[squares(8388000, 8389000), squares(0, 500), edge(), grow()]
# expect: [2000, 999, 70368744177900, 4722366482869645213695]
