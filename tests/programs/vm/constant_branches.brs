# Loops and tests on a bool constant (`while True`, `if False`), whose
# branch the hot loop jumps over: left by a break and by a return, nested,
# never entered, and an `if` on each constant with an else.
f = (n) => {
  out = []
  i = 0
  while True {
    i = i + 1
    if i > n { break }
    j = 0
    while True {
      j = j + 1
      if j >= i { break }
    }
    out.append(j)
  }
  while False { out.append("never") }
  if True { out.append("yes") } else { out.append("no") }
  if False { out.append("no") } else { out.append("else") }
  out
}
g = () => {
  k = 0
  while True {
    k = k + 2
    if k > 5 { return k }
  }
}
[f(3), f(0), g()]
# expect: [[1, 2, 3, 'yes', 'else'], ['yes', 'else'], 6]
