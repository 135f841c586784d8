# Hot loops that call a small function value whose body has a float
# constant, a floor division and an Int divided into a float: the function
# runs compiled and the loop's compiled code calls it. Each way a compiled
# turn hands back to the interpreter gives the interpreter's result: a zero
# divisor in the callee or in the loop, a floor division whose quotient
# leaves the Int range, an Int that grows past it, an argument of another
# type than the callee was compiled for, a product that leaves the Int range
# inside the callee.
weight = (i, j) => {
  1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)
}

row = (u, i, n) => {
  s = 0.0
  for j in range(n) {
    s = s + weight(i, j) * u[j]
  }
  s
}

# Int by Int, Int by float and float by Int true divisions; floor
# divisions of negative operands round toward negative infinity (by a power
# of two too).
divisions = (lo, hi, d) => {
  t = 0.0
  q = 0
  for i in range(lo, hi) {
    t = t + i / d + i / 4.0 + 0.5 / (i * i + 1)
    q = q + (i * 7) // d + i // -3 + i // 4
  }
  [t, q]
}

# Counts its turns in hits[0]; the divisor reaches zero at k = 3.
floors = (hits, n) => {
  q = 0
  for k in range(n) {
    hits[0] = hits[0] + 1.0
    q = q + 100 // (3 - k)
  }
  q
}

reciprocal = (x) => { 1.0 / x }

recips = (xs, n) => {
  s = 0.0
  for i in range(n) { s = s + reciprocal(xs[i] - 2.0) }
  s
}

# -2^46 // -1 leaves the Int range: the interpreter gives 2^46.
extremes = (a, n) => {
  r = 0
  for i in range(n) { r = a // (i - n) }
  r
}

# x passes the Int range after some turns; each turn divides it.
growing = (n) => {
  x = 3
  f = 0.0
  for i in range(n) {
    x = x * 1000
    f = f + x / 7
  }
  [x, f]
}

half = (v) => { v / 2 }

# An Int result; near 2^23 the product leaves the Int range inside the
# callee, and the interpreter takes those turns.
tri = (k) => { k * (k + 1) // 2 }

tris = (lo, n) => {
  s = 0
  for k in range(n) { s = s + tri(lo + k) }
  s
}

halves = (n, k) => {
  s = 0.0
  for i in range(n) { s = s + half(k) }
  s
}

caught = (f) => {
  try { f() } except { ZeroDivisionError => { "ZeroDivisionError" } }
}

u = [1.0, 0.5, 0.25, 2.0, 4.0, 1.5, 3.0, 0.75]
rows = [row(u, 0, 8), row(u, 3, 8), row(u, 7, 8)]
d = [divisions(-9, 10, 3), divisions(-9, 10, -4)]
hits = [0.0]
zero_floor = caught(() => { floors(hits, 6) })
zero_call = caught(() => { recips([1.0, 4.0, 6.0, 2.0, 3.0], 5) })
fine_call = recips([1.0, 4.0, 6.0, 10.0], 4)
ext = extremes(-70368744177664, 4)
g = growing(8)
# Compiled for an Int argument (6 / 2 is 3.0), then called with a float.
hs = [halves(5, 6), halves(5, 7.0), halves(5, 9)]
ts = [tris(0, 50), tris(8388600, 20)]
[rows, d, zero_floor, hits[0], zero_call, fine_call, ext, g, hs, ts]
# expect: [[2.217826354679803, 0.46530853465382593, 0.18404053998331493], [[1.4718918322361747, -19], [1.471891832236165, -20]], 'ZeroDivisionError', 4.0, 'ZeroDivisionError', -0.125, 70368744177664, [3000000000000000000000000, 4.29000429000429e+23], [15.0, 17.5, 22.5], [20825, 703687777321330]]
