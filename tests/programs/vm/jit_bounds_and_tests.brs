# Compiled loops whose Int sums skip the range test where the loop's own
# test bounds them, and whose comparisons are tested where they branch: a
# sum one past what the test bounds leaves at the payload's edge, in the
# middle of a turn; modulos of negative numbers by positive, negative and
# tested divisors, and by a range counter's sum, positive or reaching zero
# by the range's start; float tests with NaN; a zero divisor after a
# turn's float stores; one list in two locals, its items read and stored
# twice a turn, one of them made an Int.
edge = () => {
  top = 70368744177663
  acc = 0
  for i in range(top - 5, top) { acc = acc + (i + 1) - top }
  late = 0
  for i in range(top - 5, top) { late = late + (i + 2) }
  [acc, late]
}
mods = () => {
  a = 0
  b = 0
  c = 0
  for i in range(40) {
    x = 17 - i * 3
    a = a + x % 5
    b = b + x % -3
    d = i - 20
    if d > 0 { c = c + x % d }
  }
  [a, b, c]
}
nan_tests = () => {
  hits = 0
  n = 0
  x = 0.0
  while n < 30 {
    y = x / 1.0
    if n == 20 { y = y - y + 1e308 * 10.0 - 1e308 * 10.0 }
    if y < 100.0 { hits = hits + 1 }
    if y >= 100.0 { hits = hits + 100 }
    below = y < 15.0
    if below { hits = hits + 10000 }
    x = x + 1.0
    n = n + 1
  }
  hits
}
divide = (zero_at) => {
  s = 0.0
  t = 0.0
  for i in range(60) {
    s = s + 1.5
    t = t + s / (i - zero_at)
  }
  [s, t]
}
floors = (start) => {
  t = 0
  for j in range(start, 6) {
    for k in range(3) { t = t + (k - 7 * j) % (j + 5) }
  }
  t
}
zero_floor = "none"
try { floors(-6) } except { e: ZeroDivisionError => { zero_floor = "zero" } }
shared = () => {
  xs = [1.0, 2.0, 3.0]
  ys = xs
  for k in range(30) {
    i = k % 3
    xs[i] = xs[i] + ys[i] * 0.5
    ys[i] = xs[i] - 1.0
    if k == 20 { xs[2] = 7 }
  }
  xs
}
caught = "none"
try { divide(40) } except { e: ZeroDivisionError => { caught = "zero" } }
[edge(), mods(), nan_tests(), divide(-1), caught, floors(-4), zero_floor, shared()]
# expect: [[-10, 351843720888310], [80, -40, 99], 150029, [90.0, 90.0], 'zero', 60, 'zero', [-55.6650390625, 2.0, 18.875]]
