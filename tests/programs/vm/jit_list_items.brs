# Float items of lists read and stored in hot loops, with division and
# math.sqrt, and each way a compiled turn must hand back to the interpreter:
# an index past the end, a local that is not a list, an item that is not a
# float (after the turn has stored to a list), a zero divisor and a negative
# square root. A turn that stops must leave the lists as it found them, so
# that the interpreter runs it once.
math = import("math")

scale = (xs, ys, n, k) => {
  for i in range(n) {
    ys[i] = ys[i] * k
    ys[i] = ys[i] + xs[i] / k
  }
  ys
}

norms = (xs, ys, n) => {
  out = [0.0] * n
  for i in range(n) {
    out[i] = math.sqrt(xs[i] * xs[i] + ys[i] * ys[i])
  }
  out
}

# Counts the turns it starts in hits[0] before it divides.
inverses = (xs, hits, n) => {
  s = 0.0
  for i in range(n) {
    hits[0] = hits[0] + 1.0
    s = s + 1.0 / xs[i]
  }
  s
}

roots = (xs, n, s) => {
  for i in range(n) { s = s + math.sqrt(xs[i]) }
  s
}

# Stores on one side of a branch, on both sides, then after the join; an
# Int item of xs stops a turn after the stores before it.
one_side = (xs, ys, n) => {
  for i in range(n) {
    if i % 2 == 0 { ys[i] = ys[i] + 1.0 }
    ys[i] = ys[i] * xs[i]
  }
  ys
}

both_sides = (xs, ys, n) => {
  for i in range(n) {
    if i % 2 == 0 { ys[i] = ys[i] + 1.0 } else { ys[i] = ys[i] - 0.5 }
    ys[i] = ys[i] * xs[i]
  }
  ys
}

caught = (f) => {
  try { f() } except { RuntimeError => { "RuntimeError" } ZeroDivisionError => { "ZeroDivisionError" } ValueError => { "ValueError" } }
}

xs = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]
ys = [0.5, 0.25, 2.0, 1.0, 4.0, 8.0, 0.125, 16.0]
a = scale(xs, ys, 8, 2.0)
b = scale(xs, [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0], 8, 4.0)
# An int item in the middle: the turn at 5 stores ys[5] and then reads the
# int; the interpreter runs that turn (int / float is a float again).
mixed = [1.0, 2.0, 3.0, 4.0, 5.0, 6, 7.0, 8.0]
c = scale(mixed, [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0], 8, 2.0)
past_end = caught(() => { scale(xs, [1.0, 1.0, 1.0], 8, 2.0) })
# Not a list: the compiled loop is not entered.
not_list = scale({0: 1.0, 1: 2.0}, [1.0, 1.0], 2, 2.0)
n = norms([3.0, 5.0, 8.0, 7.0], [4.0, 12.0, 15.0, 24.0], 4)
hits = [0.0]
zero = caught(() => { inverses([1.0, 2.0, 4.0, 0.0, 8.0], hits, 5) })
fine = inverses([1.0, 2.0, 4.0, 8.0], [0.0], 4)
negative = caught(() => { roots([4.0, 9.0, 16.0, -1.0, 25.0], 5, 0.0) })
ints = [2.0, 3.0, 4, 5, 2.0, 3.0]
d = one_side(ints, [1.0, 1.0, 1.0, 1.0, 1.0, 1.0], 6)
e = both_sides(ints, [1.0, 1.0, 1.0, 1.0, 1.0, 1.0], 6)
[a, b, c, past_end, not_list, n, zero, hits[0], fine, negative, d, e]
# expect: [[1.5, 1.5, 5.5, 4.0, 10.5, 19.0, 3.75, 36.0], [4.25, 4.5, 4.75, 5.0, 5.25, 5.5, 5.75, 6.0], [2.5, 3.0, 3.5, 4.0, 4.5, 5.0, 5.5, 6.0], 'RuntimeError', [2.5, 3.0], [5.0, 13.0, 17.0, 25.0], 'ZeroDivisionError', 4.0, 1.875, 'ValueError', [4.0, 3.0, 8.0, 5.0, 4.0, 3.0], [4.0, 1.5, 8.0, 2.5, 4.0, 1.5]]
