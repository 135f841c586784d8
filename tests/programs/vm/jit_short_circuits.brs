# Loops whose conditions are short-circuit `and` and `or`: each side of the
# condition ends the loop in some runs (the left one before the right one is
# read, and the right one), an Int and a float take the truth test, and
# conditions in the body go both ways from turn to turn.
escape = (cr, limit) => {
  zr = 0.0
  zi = 0.0
  n = 0
  while n < limit and zr * zr + zi * zi < 4.0 {
    t = zr * zr - zi * zi + cr
    zi = 2.0 * zr * zi
    zr = t
    n = n + 1
  }
  n
}
either = (a, b) => {
  n = 0
  while n > a or n < b {
    n = n + 1
    if n > 1000 { break }
  }
  n
}
truths = (k, x) => {
  n = 0
  while k and x {
    k = k - 1
    x = x - 0.5
    n = n + 1
  }
  n
}
body = (m) => {
  s = 0
  for i in range(m) {
    if i % 3 == 0 and i % 5 != 0 { s = s + i }
    if i % 7 == 0 or i > m - 3 { s = s + 100 }
  }
  s
}
runs = []
for c in range(40) { runs.append(escape(c * 0.05 - 1.5, 30)) }
[runs, either(5000, 250), either(-1, 0), truths(500, 3.0), truths(4, 300.0), body(400)]
# expect: [[30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 12, 8, 7, 6], 250, 1001, 6, 4, 27368]
