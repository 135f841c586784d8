# Hot loops that call small function values mixing Ints and float
# constants: the loop's compiled code takes the callee's body in place,
# typed by what the loop hands it (an Int, a float, one of each), and gives
# the interpreter's results where the turns leave it: an argument that
# changes type between turns (both ways), Ints past the compiled range
# (2^47) and past 64 bits, a negated zero, a zero divisor.
scale = (x) => { x * 0.5 + 1 }
lerp = (a, b) => { a + (b - a) * 0.25 }
flip = (x) => { -x / 4 }
ratio = (p, q) => { p / q - 0.5 }

ints = (n) => {
  s = 0.0
  for i in range(n) { s = s + scale(i) + flip(i) }
  s
}

floats = (n) => {
  s = 0.0
  x = 1.5
  for i in range(n) {
    s = lerp(s, x)
    x = x + 0.125
  }
  s
}

# The argument is an Int on even turns and a float on odd ones; the
# recorded turn decides which way the compiled code takes.
mixed = (n, first) => {
  s = 0.0
  v = first
  for i in range(n) {
    s = s + scale(v)
    if i % 2 == 0 { v = v + 0.5 } else { v = i }
  }
  s
}

# From `start` on, i leaves the compiled range.
wide = (start, n) => {
  s = 0.0
  for i in range(start, start + n) { s = s + scale(i) }
  s
}

zeros = (n) => {
  last = 1.0
  for i in range(n) { last = flip(0.0 * i) }
  last
}

ratios = (ps, n) => {
  s = 0.0
  for i in range(n) { s = s + ratio(ps[i], ps[n - 1 - i]) }
  s
}

caught = (f) => {
  try { f() } except { ZeroDivisionError => { "ZeroDivisionError" } }
}

[
  ints(300),
  floats(200),
  mixed(40, 3),
  mixed(40, 2.5),
  wide(140737488355300, 60),
  wide(9223372036854775800, 20),
  str(zeros(50)),
  ratios([1.0, 3.0, 5.0, 2.0, 8.0], 5),
  caught(() => { ratios([1.0, 3.0, 0.0, 2.0, 8.0], 5) }),
]
# expect: [11512.5, 25.999999999999996, 409.0, 408.5, 4222124650659945.0, 9.223372036854776e+19, '-0.0', 8.791666666666666, 'ZeroDivisionError']
