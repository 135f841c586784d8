# A local set to an Int before an inner loop that makes it a float
# (`x = 0`, then `x = x + 0.5`): the outer loop compiles with it, and the
# interpreter's Int comes back wherever no float was stored yet (a row of
# no turns, a turn that leaves the compiled code before its store), with
# -0.0, Ints past 2^47 and 2^63, and a use of the Int that a float would
# change (`x * 2` on the Int, a copy into another local).
rows = (widths, step) => {
  total = 0.0
  x = -1
  for r in range(len(widths)) {
    x = 0
    for c in range(widths[r]) { x = x + step }
    total = total + x
  }
  [total, x]
}

# An item that is no float leaves the inner loop's first turn before x is
# stored: the interpreter goes on from that loop's head with the Int.
items = (vals, n) => {
  out = 0.0
  x = 0
  for r in range(n) {
    x = 0
    for c in range(len(vals)) { x = x + vals[c] }
    out = out + x
  }
  [out, x]
}

scaled = (n, start) => {
  x = start
  for r in range(n) {
    x = start
    for c in range(3) { x = x * -0.5 }
  }
  x
}

# The Int meets Int arithmetic before it becomes a float: not widened.
doubled = (n) => {
  y = 0
  x = 0
  for r in range(n) {
    x = r
    y = x * 2
    for c in range(2) { x = x + 0.25 }
  }
  [x, y]
}

copied = (n) => {
  y = 0
  x = 0
  for r in range(n) {
    x = 0
    for c in range(r % 3) { x = x + 1.5 }
    y = x
  }
  [x, y]
}

[
  rows([3, 0, 5, 2, 0, 4, 1, 0] * 20, 0.5),
  rows([4, 2, 0] * 30, 0.5),
  rows([2, 3, 1] * 30, -0.0),
  items([0.5, 0.25, 7, 1.0], 40),
  items([0.5, 0.25, 1.0], 40),
  items([1, 9007199254740992, 0.5], 40),
  scaled(30, 0),
  str(scaled(30, 0)),
  scaled(30, 140737488355328),
  scaled(30, 9223372036854775808),
  doubled(40),
  copied(40),
  copied(42),
]
# expect: [[150.0, 0], [90.0, 0], [0.0, 0.0], [350.0, 8.75], [70.0, 1.75], [3.602879701896397e+17, 9007199254740992.0], -0.0, '-0.0', -17592186044416.0, -1.152921504606847e+18, [39.5, 78], [0, 0], [3.0, 3.0]]
